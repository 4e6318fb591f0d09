#include "korvalith/world/text_form.hpp"

#include "korvalith/util/text.hpp"

namespace korvalith::world::text_form {

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string quoted(const std::optional<std::string>& text) {
  return text ? quoted(*text) : std::string(NONE_TEXT);
}

std::string number(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : std::string(NONE_TEXT);
}

const char* boolean(bool value) { return bool_text(value); }

}  // namespace korvalith::world::text_form
