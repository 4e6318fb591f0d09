#pragma once

#include <stdexcept>
#include <string>

namespace korvalith {

// The general error: every error of the system derives from it.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AssertionError : public Error {
 public:
  using Error::Error;
};

class RuntimeError : public Error {
 public:
  using Error::Error;
};

// An operating-system error with its errno.
class OsError : public Error {
 public:
  OsError(int error_number, const std::string& message) : Error(message), errno_(error_number) {}
  int error_number() const noexcept { return errno_; }

 private:
  int errno_;
};

class PermissionError : public OsError {
 public:
  using OsError::OsError;
};

class NotFoundError : public OsError {
 public:
  using OsError::OsError;
};

class TimeoutError : public Error {
 public:
  using Error::Error;
};

class NameResolutionError : public Error {
 public:
  using Error::Error;
};

class TlsError : public Error {
 public:
  using Error::Error;
};

// A mapping lacks a key that was required; the message is the key.
class KeyError : public Error {
 public:
  using Error::Error;
};

// Throws the OsError kind that fits errno: PermissionError for EACCES/EPERM/EROFS, NotFoundError for
// ENOENT, OsError otherwise. The message is "<what>: <strerror>".
[[noreturn]] void throw_os_error(int error_number, const std::string& what);

// Name of an exception's dynamic type, for "type: message" log lines.
std::string exception_type_name(const std::exception& error);

// "<Type>: <message>" of the exception being handled ("unknown exception" for one that is no
// std::exception). Call it inside a catch block only.
std::string describe_current_exception();

}  // namespace korvalith
