#pragma once

#include "korvalith/util/errors.hpp"

namespace korvalith::client::transport {

// An input value of the right kind but a wrong content (bad header, bad body text).
class ValueError : public Error {
 public:
  using Error::Error;
};

// A value of the wrong kind where a mapping or a list was expected.
class TypeError : public Error {
 public:
  using Error::Error;
};

// Taking from an empty container.
class IndexError : public Error {
 public:
  using Error::Error;
};

// A failure of the connection itself; the errno tells refused, reset, aborted and broken pipe
// apart (0 for the TLS end-of-file case).
class ConnectionError : public OsError {
 public:
  using OsError::OsError;
};

}  // namespace korvalith::client::transport
