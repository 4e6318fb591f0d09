#pragma once

#include <optional>
#include <string_view>

#include "korvalith/util/errors.hpp"

namespace korvalith {

// A "host:port" text whose brackets do not close or are followed by something else; the text is
// the problem.
class HostPortError : public Error {
 public:
  using Error::Error;
};

// How a "host:port" text may write an IPv6 address: not at all (the first colon ends the host),
// or in brackets as a URL does.
enum class Brackets { none, address };

// The host and the text after its colon (none when there is no colon), unchecked: callers judge
// the parts by their own rules. With Brackets::address a text that starts with "[" is
// "[address]" or "[address]:port" and the brackets are taken off; HostPortError "bad IPv6
// address" when the bracket does not close, "bad authority" when anything but ":port" follows it.
struct HostPortParts {
  std::string_view host;
  std::optional<std::string_view> port;
};
HostPortParts split_host_port(std::string_view text, Brackets brackets);

}  // namespace korvalith
