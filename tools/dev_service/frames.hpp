#pragma once

#include <stdexcept>
#include <string>

#include "korvalith/util/types.hpp"

namespace korvalith::dev_service {

class TlsConnection;

// What the client wrote breaks the frame format; the text says how.
class ProtocolViolation : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Frame {
  std::string type;
  Json payload;
  std::string body;  // the body bytes as received
};

// The 8-byte header and the compact, ASCII-only JSON body {"type":...,"payload":...}.
std::string encode_frame(const std::string& type, const Json& payload);
std::string make_header(size_t body_size);

// Reads one frame and checks it strictly: the header's delimiters, a body of at most
// `max_body` bytes that is UTF-8 JSON, an object with exactly "type" (a text) then "payload",
// written compact and ASCII-only as this system writes it.
Frame read_frame(TlsConnection& connection, size_t max_body = 16 * 1024 * 1024);

// The body check alone, for bytes already read.
Frame check_body(const std::string& body);

}  // namespace korvalith::dev_service
