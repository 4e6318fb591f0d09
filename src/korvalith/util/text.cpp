#include "korvalith/util/text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

namespace korvalith {

namespace {
std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}
}  // namespace

bool boolval(std::string_view text, bool fail_to) {
  std::string lower(trim(text));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") return true;
  if (lower == "false" || lower == "no" || lower == "off" || lower == "0") return false;
  return fail_to;
}

bool is_int(std::string_view text) {
  text = trim(text);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string format_duration(double seconds) {
  if (!std::isfinite(seconds)) return fmt::format("{}s", seconds);
  std::string sign = seconds < 0 ? "-" : "";
  double rest = std::fabs(seconds);
  // Round to milliseconds first so 59.9996 shows as "1m 0.000s", not "60.000s".
  auto millis = static_cast<long long>(std::llround(rest * 1000.0));
  long long days = millis / 86'400'000;
  millis %= 86'400'000;
  long long hours = millis / 3'600'000;
  millis %= 3'600'000;
  long long minutes = millis / 60'000;
  millis %= 60'000;
  std::string secs = fmt::format("{}.{:03d}s", millis / 1000, millis % 1000);
  if (days > 0) return fmt::format("{}{}d {}h {}m {}", sign, days, hours, minutes, secs);
  if (hours > 0) return fmt::format("{}{}h {}m {}", sign, hours, minutes, secs);
  if (minutes > 0) return fmt::format("{}{}m {}", sign, minutes, secs);
  return sign + secs;
}

}  // namespace korvalith
