#include "korvalith/net/errors.hpp"

namespace korvalith::net {

const char* WouldBlockError::name() const noexcept {
  switch (kind_) {
    case Kind::blocking_io: return "BlockingIOError";
    case Kind::want_read: return "SSLWantReadError";
    case Kind::want_write: return "SSLWantWriteError";
  }
  return "BlockingIOError";
}

ProxyError::ProxyError(Kind kind, const std::string& message, std::exception_ptr socket_error)
    : Error(message), kind_(kind), socket_error_(std::move(socket_error)) {}

}  // namespace korvalith::net
