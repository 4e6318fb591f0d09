#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Text forms shared by the records' to_string: texts in single quotes (with \ and ' escaped, so
// different values never give the same text), unset values as None, booleans as True/False.
namespace korvalith::world::text_form {

std::string quoted(const std::string& text);
std::string quoted(const std::optional<std::string>& text);
std::string number(const std::optional<std::int64_t>& value);
const char* boolean(bool value);

}  // namespace korvalith::world::text_form
