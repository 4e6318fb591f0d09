#pragma once

#include <string_view>

namespace korvalith::world {

// A computer name is a non-empty text of ASCII letters, digits, '.' and '-'.
bool is_valid_computername(std::string_view name);

}  // namespace korvalith::world
