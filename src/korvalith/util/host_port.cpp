#include "korvalith/util/host_port.hpp"

namespace korvalith {

HostPortParts split_host_port(std::string_view text, Brackets brackets) {
  HostPortParts parts;
  if (brackets == Brackets::address && !text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) throw HostPortError("bad IPv6 address");
    parts.host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') throw HostPortError("bad authority");
      parts.port = rest.substr(1);
    }
    return parts;
  }
  const auto colon = text.find(':');
  parts.host = text.substr(0, colon);
  if (colon != std::string_view::npos) parts.port = text.substr(colon + 1);
  return parts;
}

}  // namespace korvalith
