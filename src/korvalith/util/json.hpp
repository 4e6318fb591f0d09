#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "korvalith/util/types.hpp"

namespace korvalith {

// Peers' JSON is parsed with a nesting limit: copying, printing or comparing a value recurses once
// per level, so a few hundred kilobytes of brackets would otherwise overflow a thread's stack.
// Up to kMaxJsonDepth arrays and objects may be open at once; one more is refused.
inline constexpr int kMaxJsonDepth = 512;

class JsonTooDeep : public std::runtime_error {
 public:
  JsonTooDeep();
};

// Throws Json::exception for malformed text or invalid UTF-8, JsonTooDeep past kMaxJsonDepth.
Json parse_json(std::string_view text);

// Appends `value` as compact pure-ASCII JSON, the very text of value.dump(-1, ' ', true): keys in
// the order held, no blanks, the two-character escapes where JSON has them, every other character
// outside U+0020..U+007E as a lower-case \u escape (a surrogate pair above U+FFFF), '/' as is.
// Invalid UTF-8 in a text or key throws the Json::exception that dump throws; `out` then holds a
// part of the text.
void append_ascii_json(std::string& out, const Json& value);

// A JSON value in a log or user text: a text as it stands, null as None, anything else as JSON;
// true and false as True and False unless `flags` keeps them as JSON spells them.
enum class FlagSpelling { words, json };
std::string json_text(const Json& value, FlagSpelling flags = FlagSpelling::words);

}  // namespace korvalith
