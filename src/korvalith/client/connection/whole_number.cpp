#include "korvalith/client/connection/whole_number.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

namespace korvalith::client::connection {

namespace {

// Longest value text that a refusal quotes.
constexpr std::size_t kQuotedChars = 100;

// The value as a refusal quotes it: ASCII JSON text, cut after kQuotedChars.
std::string quoted(const Json& value) {
  std::string text = value.dump(-1, ' ', true, Json::error_handler_t::replace);
  if (text.size() > kQuotedChars) text = text.substr(0, kQuotedChars) + "...";
  return text;
}

// 2^63: the first double above every std::int64_t.
constexpr double kTwoToThe63 = 9223372036854775808.0;

}  // namespace

std::int64_t whole_number(const Json& value, std::int64_t min, std::int64_t max, Fractions fractions) {
  auto out_of_range = [&] {
    return NotAWholeNumber(fmt::format("{} is out of range ({} to {})", quoted(value), min, max));
  };
  auto not_whole = [&] { return NotAWholeNumber(fmt::format("{} is not a whole number", quoted(value))); };
  auto bounded = [&](std::int64_t number) {
    if (number < min || number > max) throw out_of_range();
    return number;
  };

  if (value.is_number_unsigned()) {
    const std::uint64_t number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw out_of_range();
    return bounded(static_cast<std::int64_t>(number));
  }
  if (value.is_number_integer()) return bounded(value.get<std::int64_t>());
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (std::isnan(number)) throw not_whole();
    if (fractions == Fractions::truncated) number = std::trunc(number);
    if (std::isinf(number)) throw out_of_range();
    if (number != std::trunc(number)) throw not_whole();
    if (number >= kTwoToThe63 || number < -kTwoToThe63) throw out_of_range();
    return bounded(static_cast<std::int64_t>(number));
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    constexpr const char* kBlanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) throw not_whole();
    const std::string digits = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
    const std::size_t start = (digits[0] == '+' || digits[0] == '-') ? 1 : 0;
    if (digits.size() == start || digits.find_first_not_of("0123456789", start) != std::string::npos)
      throw not_whole();
    try {
      return bounded(std::stoll(digits));
    } catch (const std::out_of_range&) {
      throw out_of_range();
    }
  }
  throw not_whole();
}

}  // namespace korvalith::client::connection
