#include "korvalith/util/json.hpp"

#include <string>

namespace korvalith {

JsonTooDeep::JsonTooDeep()
    : std::runtime_error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels") {}

Json parse_json(std::string_view text) {
  return Json::parse(text.begin(), text.end(), [](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxJsonDepth) throw JsonTooDeep();
    return true;
  });
}

}  // namespace korvalith
