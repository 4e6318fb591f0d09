#include "korvalith/util/text.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace korvalith {

namespace {

// Not std::tolower: its answer for bytes past ASCII depends on the locale.
char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}
}  // namespace

const char* bool_text(bool value) { return value ? "True" : "False"; }

std::string text_or_none(const std::optional<std::string>& text) {
  return text ? *text : std::string(NONE_TEXT);
}

std::string text_or_none(const std::optional<bool>& value) { return value ? bool_text(*value) : NONE_TEXT; }

std::string ascii_lower(std::string text) {
  for (char& c : text) c = lower_char(c);
  return text;
}

std::string ascii_upper(std::string text) {
  for (char& c : text) c = upper_char(c);
  return text;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower_char(x) == lower_char(y); });
}

bool boolval(std::string_view text, bool fail_to) {
  const std::string lower = ascii_lower(std::string(trim(text)));
  if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") return true;
  if (lower == "false" || lower == "no" || lower == "off" || lower == "0") return false;
  return fail_to;
}

bool is_int(std::string_view text) {
  text = trim(text);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::size_t utf8_sequence_at(std::string_view text, std::uint32_t& cp) {
  static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
  const auto c = static_cast<unsigned char>(text[0]);
  std::size_t extra = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (extra >= text.size()) return 0;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto cc = static_cast<unsigned char>(text[k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return extra + 1;
}

namespace {
// Length of the valid UTF-8 sequence at the start of `text`, or 0 when none starts there.
std::size_t sequence_length(std::string_view text) {
  std::uint32_t cp = 0;
  return utf8_sequence_at(text, cp);
}
}  // namespace

std::optional<std::int64_t> to_int(std::string_view text) {
  if (!is_int(text)) return std::nullopt;
  std::string digits(trim(text));
  errno = 0;
  long long v = std::strtoll(digits.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = sequence_length(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = sequence_length(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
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
