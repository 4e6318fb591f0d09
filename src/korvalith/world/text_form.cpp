#include "korvalith/world/text_form.hpp"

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
  return text ? quoted(*text) : std::string("None");
}

std::string number(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : std::string("None");
}

const char* boolean(bool value) { return value ? "True" : "False"; }

}  // namespace korvalith::world::text_form
