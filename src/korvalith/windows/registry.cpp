// Compiled on Windows only.
#include "korvalith/windows/registry.hpp"

#include <windows.h>

#include <string>
#include <vector>

#include "korvalith/util/errors.hpp"

namespace korvalith::windows {

namespace {

HKEY root_of(const std::string& name) {
  if (name == "HKEY_LOCAL_MACHINE" || name == "HKLM") return HKEY_LOCAL_MACHINE;
  if (name == "HKEY_CURRENT_USER" || name == "HKCU") return HKEY_CURRENT_USER;
  if (name == "HKEY_CLASSES_ROOT" || name == "HKCR") return HKEY_CLASSES_ROOT;
  if (name == "HKEY_USERS" || name == "HKU") return HKEY_USERS;
  if (name == "HKEY_CURRENT_CONFIG" || name == "HKCC") return HKEY_CURRENT_CONFIG;
  throw RuntimeError("unknown registry root '" + name + "'");
}

}  // namespace

std::string win32_get_registry_value(const std::string& key) {
  const auto first = key.find('\\');
  const auto last = key.rfind('\\');
  if (first == std::string::npos || last == first)
    throw RuntimeError("is not a registry path of the form ROOT\\key\\value");
  HKEY root = root_of(key.substr(0, first));
  const std::string subkey = key.substr(first + 1, last - first - 1);
  const std::string value_name = key.substr(last + 1);

  DWORD type = 0;
  DWORD size = 0;
  LONG rc = RegGetValueA(root, subkey.c_str(), value_name.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ,
                         &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) throw RuntimeError("registry value not found");
  if (rc == ERROR_UNSUPPORTED_TYPE) throw RuntimeError("is not a string");
  if (rc != ERROR_SUCCESS) throw RuntimeError("registry read failed with error " + std::to_string(rc));
  std::vector<char> buffer(size + 1, '\0');
  rc = RegGetValueA(root, subkey.c_str(), value_name.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, &type,
                    buffer.data(), &size);
  if (rc != ERROR_SUCCESS) throw RuntimeError("registry read failed with error " + std::to_string(rc));
  return std::string(buffer.data());
}

}  // namespace korvalith::windows
