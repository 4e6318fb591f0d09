#include "korvalith/util/errors.hpp"

#include <cerrno>
#include <cstring>

namespace korvalith {

void throw_os_error(int error_number, const std::string& what) {
  std::string message = what + ": " + std::strerror(error_number);
  if (error_number == EACCES || error_number == EPERM || error_number == EROFS)
    throw PermissionError(error_number, message);
  if (error_number == ENOENT) throw NotFoundError(error_number, message);
  throw OsError(error_number, message);
}

}  // namespace korvalith
