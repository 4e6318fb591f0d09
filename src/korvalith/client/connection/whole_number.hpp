#pragma once

#include <cstdint>
#include <limits>

#include "korvalith/util/errors.hpp"
#include "korvalith/util/types.hpp"

namespace korvalith::client::connection {

// A number from the server that is no whole number within its bounds; the text names the value
// ("4711.5 is not a whole number", "99999999999 is out of range (1 to 65535)").
class NotAWholeNumber : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

enum class Fractions { refused, truncated };

// The one checked conversion of numbers the server sends: a JSON number, or a text holding a
// decimal whole number (blanks around it allowed), within [min, max]. A JSON number with a
// fraction is refused, or cut toward zero when `fractions` is truncated; NaN, infinities,
// texts that are no whole number and every other kind of value are refused. Throws
// NotAWholeNumber.
std::int64_t whole_number(const Json& value, std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                          std::int64_t max = std::numeric_limits<std::int64_t>::max(),
                          Fractions fractions = Fractions::refused);

}  // namespace korvalith::client::connection
