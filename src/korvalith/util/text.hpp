#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvalith {

// How log and user texts spell an unset value and the two flags, in every component alike.
inline constexpr const char* NONE_TEXT = "None";
const char* bool_text(bool value);  // "True" or "False"
std::string text_or_none(const std::optional<std::string>& text);
std::string text_or_none(const std::optional<bool>& value);

// ASCII letters changed or compared without regard to case, whatever the locale; other bytes
// stay as they are.
std::string ascii_lower(std::string text);
std::string ascii_upper(std::string text);
bool iequals_ascii(std::string_view a, std::string_view b);

// "true", "yes", "on", "1" give true; "false", "no", "off", "0" give false (any case, surrounding
// blanks ignored); any other text gives fail_to.
bool boolval(std::string_view text, bool fail_to = true);

// Whether the text is a decimal integer: optional blanks, an optional sign, at least one digit.
bool is_int(std::string_view text);

// The decimal integer `is_int` accepts, or unset when the text is none or too big to hold.
std::optional<std::int64_t> to_int(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

// Length of the valid UTF-8 sequence at the start of non-empty `text`, with its code point in
// `cp`; 0 when the bytes there are no valid sequence.
std::size_t utf8_sequence_at(std::string_view text, std::uint32_t& cp);

// Characters (code points) of valid UTF-8 text: every byte that does not continue a sequence
// starts one.
std::size_t utf8_length(std::string_view text);

// The text with every byte that does not belong to a valid UTF-8 sequence replaced by U+FFFD;
// valid text comes back unchanged.
std::string to_valid_utf8(std::string_view text);

// A duration for people: "0.250s", "1m 5.500s", "2h 0m 5.000s", "3d 1h 0m 0.000s".
std::string format_duration(double seconds);

}  // namespace korvalith
