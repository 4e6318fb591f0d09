#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvalith/client/transport/errors.hpp"
#include "korvalith/util/types.hpp"

// The frame of the server connection: an 8-byte header "{(" + 32-bit big-endian body length +
// ")}", then a compact pure-ASCII JSON body {"type":...,"payload":...}. Pure functions: bytes
// in, values out; no I/O.
namespace korvalith::client::transport {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t HEADER_SIZE = 8;

struct Frame {
  Bytes header;
  Bytes body;
};

struct DecodedMessage {
  Json type;
  Json payload;
  Bytes data;  // the raw body as passed in
};

// Frames one message; the body keeps the payload's key order. Invalid UTF-8 in a text of the
// payload fails with ValueError.
Frame frame_message(const Json& event, const Json& payload);

// The same frame in one buffer: `out` is replaced by the header followed by the body. Reusing one
// buffer frames without allocating once it has grown to the largest message. On ValueError `out`
// holds no frame.
void frame_message_into(std::string& out, const Json& event, const Json& payload);

// The same frame after what `out` holds already, so that several frames go out in one send. On
// ValueError `out` is as it was.
void append_frame(std::string& out, const Json& event, const Json& payload);

// The header of a body of `size` bytes; ValueError for sizes that do not fit 32 bits.
Bytes make_header(std::uint64_t size);

// Checks the delimiters ("invalid header: " + the four characters read) and returns the body
// length.
std::uint32_t read_header(std::span<const std::uint8_t> data);

// Decodes one body: strict UTF-8, JSON, exactly two entries, then "type" and "payload".
// The body comes back unchanged as `data`.
DecodedMessage read_message(Bytes data);

}  // namespace korvalith::client::transport
