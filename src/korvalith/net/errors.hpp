#pragma once

#include <cerrno>
#include <exception>
#include <string>

#include "korvalith/util/errors.hpp"

namespace korvalith::net {

// A non-blocking call that could not go on yet. The three conditions are told apart by class;
// name() gives the class name too ("BlockingIOError", "SSLWantReadError", "SSLWantWriteError").
class WouldBlockError : public Error {
 public:
  enum class Kind { blocking_io, want_read, want_write };
  WouldBlockError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  const char* name() const noexcept;

 private:
  Kind kind_;
};

// The descriptor would block (EAGAIN) below the TLS layer.
class BlockingIOError : public WouldBlockError {
 public:
  BlockingIOError() : WouldBlockError(Kind::blocking_io, "[Errno 11] Resource temporarily unavailable") {}
};

// The TLS layer needs to read before the call can complete.
class SSLWantReadError : public WouldBlockError {
 public:
  SSLWantReadError() : WouldBlockError(Kind::want_read, "The operation did not complete (read)") {}
};

// The TLS layer needs to write before the call can complete.
class SSLWantWriteError : public WouldBlockError {
 public:
  SSLWantWriteError() : WouldBlockError(Kind::want_write, "The operation did not complete (write)") {}
};

// A readiness wait or call on a socket that was closed locally (its descriptor is -1).
class InvalidSocketError : public OsError {
 public:
  InvalidSocketError() : OsError(EBADF, "file descriptor cannot be a negative integer (-1)") {}
};

// The peer ended the stream in violation of the TLS protocol (typically during the hand-shake).
class TlsEofError : public TlsError {
 public:
  using TlsError::TlsError;
};

// The server certificate failed verification; the text carries OpenSSL's reason.
class TlsVerifyError : public TlsError {
 public:
  enum class Reason { unknown_ca, hostname_mismatch, other };
  TlsVerifyError(Reason reason, long verify_result, const std::string& message)
      : TlsError(message), reason_(reason), verify_result_(verify_result) {}
  Reason reason() const noexcept { return reason_; }
  long verify_result() const noexcept { return verify_result_; }  // X509_V_ERR_*

 private:
  Reason reason_;
  long verify_result_;
};

// A failure talking to a proxy or reported by it. The text never holds the proxy password.
// socket_error() is the underlying socket error (OsError, TimeoutError, NameResolutionError,
// ...) when there is one, else null.
class ProxyError : public Error {
 public:
  enum class Kind {
    connection,      // the proxy itself could not be reached
    socket,          // a socket error while negotiating
    protocol,        // the proxy answered something this client cannot use
    authentication,  // the proxy refused the credentials or wants others
    refused,         // the proxy refused the request (its own reply code)
  };
  ProxyError(Kind kind, const std::string& message, std::exception_ptr socket_error = nullptr);
  Kind kind() const noexcept { return kind_; }
  const std::exception_ptr& socket_error() const noexcept { return socket_error_; }

 private:
  Kind kind_;
  std::exception_ptr socket_error_;
};

}  // namespace korvalith::net
