#pragma once

#include <string>

namespace korvalith {

// A random version-4 UUID in canonical form: 36 characters, lower-case hex in groups 8-4-4-4-12.
std::string uuid4();

}  // namespace korvalith
