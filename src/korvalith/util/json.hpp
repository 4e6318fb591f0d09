#pragma once

#include <stdexcept>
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

}  // namespace korvalith
