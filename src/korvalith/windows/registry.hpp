#pragma once

#include <string>

namespace korvalith::windows {

// The text value named by `key`: a full path "HKEY_LOCAL_MACHINE\Software\Vendor\Value" (the
// last part is the value's name; short root names such as HKLM are accepted). Throws
// RuntimeError whose text says what is wrong.
std::string win32_get_registry_value(const std::string& key);

}  // namespace korvalith::windows
