/*
 * Turns an errno value into an exception whose text pairs the number with the system's
 * description; denied access gets a type of its own.
 */
#include "korvalith/net/os_error.hpp"

#include <cerrno>
#include <cstring>

#include "korvalith/util/errors.hpp"

namespace korvalith::net {

std::string os_error_text(int error_number) {
  return "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number);
}

void throw_os_error(int error_number) {
  if (error_number == EACCES || error_number == EPERM)
    throw PermissionError(error_number, os_error_text(error_number));
  throw OsError(error_number, os_error_text(error_number));
}

}  // namespace korvalith::net
