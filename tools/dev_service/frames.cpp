/*
 * Builds frames with the client's codec and reads the client's frames back under strict checks.
 * read_frame takes eight header bytes and then the body from the TLS connection, and check_body
 * parses that body and compares it with its own re-serialised form. Broken format rules surface as
 * ProtocolViolation, while a connection that ends midway surfaces as PeerClosed from read_exact.
 */
#include "dev_service/frames.hpp"

#include "dev_service/tls_server.hpp"
#include "korvalith/client/transport/frames.hpp"
#include "korvalith/util/json.hpp"

namespace korvalith::dev_service {

// Frames as the client frames: the service speaks the very same codec.
std::string make_header(size_t size) {
  const client::transport::Bytes header = client::transport::make_header(size);
  return std::string(header.begin(), header.end());
}

std::string encode_frame(const std::string& type, const Json& payload) {
  std::string frame;
  client::transport::frame_message_into(frame, type, payload);
  return frame;
}

Frame check_body(const std::string& body) {
  Json value;
  try {
    value = parse_json(body);  // throws on invalid UTF-8 and on deep nesting as well
  } catch (const std::exception& e) {
    throw ProtocolViolation(std::string("body is not UTF-8 JSON: ") + e.what());
  }
  if (!value.is_object() || value.size() != 2)
    throw ProtocolViolation("body is not an object of two members");
  // The size check above guarantees a second member, so std::next(it) can be dereferenced.
  auto it = value.begin();
  if (it.key() != "type" || std::next(it).key() != "payload")
    throw ProtocolViolation("body members are not \"type\" then \"payload\"");
  if (!value["type"].is_string()) throw ProtocolViolation("\"type\" is not a text");
  // nlohmann's own dump, not the client's writer, so that this check stays independent of it.
  if (value.dump(-1, ' ', true) != body)
    throw ProtocolViolation("body is not compact ASCII-only JSON: " + body);
  return Frame{value["type"].get<std::string>(), value["payload"], body};
}

Frame read_frame(TlsConnection& connection, size_t max_body) {
  unsigned char header[8];
  connection.read_exact(reinterpret_cast<char*>(header), sizeof header);
  if (header[0] != 0x7B || header[1] != 0x28 || header[6] != 0x29 || header[7] != 0x7D)
    throw ProtocolViolation(std::string("invalid header: ") + static_cast<char>(header[0]) +
                            static_cast<char>(header[1]) + static_cast<char>(header[6]) +
                            static_cast<char>(header[7]));
  // The length is big-endian: bytes 00 00 01 02 give 258. Widening to size_t before the shift
  // keeps a top byte of 0x80 or more out of an int's sign bit.
  size_t size = (size_t{header[2]} << 24) | (size_t{header[3]} << 16) | (size_t{header[4]} << 8) | header[5];
  // Checked before the body is allocated, because four length bytes can announce almost 4 GiB.
  if (size > max_body)
    throw ProtocolViolation("frame body of " + std::to_string(size) + " bytes is too large");
  std::string body(size, '\0');
  connection.read_exact(body.data(), size);
  return check_body(body);
}

}  // namespace korvalith::dev_service
