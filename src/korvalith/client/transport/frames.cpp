#include "korvalith/client/transport/frames.hpp"

#include "korvalith/util/escape.hpp"
#include "korvalith/util/json.hpp"
#include "korvalith/util/text.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace korvalith::client::transport {

namespace {

// A code point as one character of the "invalid header" text (bytes above 0x7F show as the
// character with that code point, so they take two UTF-8 bytes).
void append_code_point(std::string& out, std::uint8_t byte) {
  if (byte < 0x80) {
    out.push_back(static_cast<char>(byte));
  } else {
    out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
}

// The header bytes of a body of `size` bytes: 123, 40, the size big-endian, 41, 125.
std::array<std::uint8_t, HEADER_SIZE> header_bytes(std::uint64_t size) {
  if (size > 0xFFFFFFFFULL) {
    throw ValueError("body of " + std::to_string(size) + " bytes does not fit the frame header");
  }
  auto byte = [size](int i) { return static_cast<std::uint8_t>((size >> (8 * i)) & 0xFF); };
  return {123, 40, byte(3), byte(2), byte(1), byte(0), 41, 125};
}

}  // namespace

void append_frame(std::string& out, const Json& event, const Json& payload) {
  // The outer object written piecewise: the same text as dumping {"type":..,"payload":..}
  // compactly, without copying the payload into a new object first.
  const std::size_t start = out.size();
  out.append(HEADER_SIZE, '\0');
  try {
    out.append("{\"type\":", 8);
    append_ascii_json(out, event);
    out.append(",\"payload\":", 11);
    append_ascii_json(out, payload);
    out.push_back('}');
    const auto header = header_bytes(out.size() - start - HEADER_SIZE);
    std::copy(header.begin(), header.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
  } catch (const Json::exception& error) {
    out.resize(start);
    throw ValueError(error.what());
  } catch (...) {
    out.resize(start);
    throw;
  }
}

void frame_message_into(std::string& out, const Json& event, const Json& payload) {
  out.clear();
  append_frame(out, event, payload);
}

Frame frame_message(const Json& event, const Json& payload) {
  std::string text;
  frame_message_into(text, event, payload);
  Frame frame;
  frame.header.assign(text.begin(), text.begin() + HEADER_SIZE);
  frame.body.assign(text.begin() + HEADER_SIZE, text.end());
  return frame;
}

Bytes make_header(std::uint64_t size) {
  const auto header = header_bytes(size);
  return Bytes(header.begin(), header.end());
}

std::uint32_t read_header(std::span<const std::uint8_t> data) {
  // The first two and the last two bytes; with fewer than four bytes they overlap or run short.
  std::string validation;
  for (std::size_t i = 0; i < std::min<std::size_t>(2, data.size()); ++i)
    append_code_point(validation, data[i]);
  for (std::size_t i = data.size() < 2 ? 0 : data.size() - 2; i < data.size(); ++i) {
    append_code_point(validation, data[i]);
  }
  if (validation != "{()}") throw ValueError("invalid header: " + escape_controls(validation));
  auto length = data.subspan(2, data.size() - 4);
  if (length.size() < 4) {
    throw ValueError("not enough values to unpack (expected 4, got " + std::to_string(length.size()) + ")");
  }
  if (length.size() > 4) throw ValueError("too many values to unpack (expected 4)");
  return (static_cast<std::uint32_t>(length[0]) << 24) | (static_cast<std::uint32_t>(length[1]) << 16) |
         (static_cast<std::uint32_t>(length[2]) << 8) | static_cast<std::uint32_t>(length[3]);
}

DecodedMessage read_message(Bytes data) {
  Json value;
  try {
    // The parser rejects invalid UTF-8 as well as malformed JSON.
    value = parse_json(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  } catch (const Json::exception& error) {
    throw ValueError(error.what());
  } catch (const JsonTooDeep& error) {
    throw ValueError(error.what());
  }
  std::size_t entries = 0;
  if (value.is_object() || value.is_array()) {
    entries = value.size();
  } else if (value.is_string()) {
    entries = utf8_length(value.get_ref<const std::string&>());
  } else {
    throw TypeError(std::string("object of type '") + value.type_name() + "' has no len()");
  }
  if (entries != 2) {
    throw AssertionError("message must have exactly two entries, not " + std::to_string(entries));
  }
  if (!value.is_object()) {
    throw TypeError(std::string("cannot look up \"type\" in a ") + value.type_name());
  }
  auto type = value.find("type");
  if (type == value.end()) throw KeyError("'type'");
  auto payload = value.find("payload");
  if (payload == value.end()) throw KeyError("'payload'");
  return DecodedMessage{std::move(*type), std::move(*payload), std::move(data)};
}

}  // namespace korvalith::client::transport
