#pragma once

#include <string>

namespace korvalith::net {

// "[Errno 111] Connection refused"
std::string os_error_text(int error_number);
// Throws OsError (PermissionError for EACCES/EPERM) with os_error_text.
[[noreturn]] void throw_os_error(int error_number);

}  // namespace korvalith::net
