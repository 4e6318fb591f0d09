// The frame reader as the listening thread chains it: 8 header bytes, the length check, the body,
// its decoding. The stream arrives in chunks whose sizes come from the first input byte, so frames
// split anywhere are read; the results must not depend on the chunking.
#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_support.hpp"
#include "korvalith/client/transport/frames.hpp"
#include "korvalith/util/compose.hpp"

namespace {

using korvalith::client::transport::Bytes;
using namespace korvalith::client::transport;

struct EndOfStream {};

// Hands out exactly n bytes like the socket reader, buffering chunks of the stream as they
// "arrive"; a chunk size of 0 means the whole rest at once.
class ChunkedStream {
 public:
  ChunkedStream(std::span<const std::uint8_t> stream, unsigned chunking)
      : stream_(stream), state_(chunking) {}

  Bytes operator()(std::size_t n) {
    while (buffered_.size() < n) {
      if (pos_ == stream_.size()) throw EndOfStream{};
      std::size_t chunk = std::min(next_chunk(), stream_.size() - pos_);
      buffered_.insert(buffered_.end(), stream_.begin() + pos_, stream_.begin() + pos_ + chunk);
      pos_ += chunk;
    }
    Bytes out(buffered_.begin(), buffered_.begin() + static_cast<long>(n));
    buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<long>(n));
    return out;
  }

 private:
  std::size_t next_chunk() {
    if (state_ == 0) return stream_.size();
    state_ = state_ * 1103515245u + 12345u;
    return 1 + (state_ >> 16) % 37;
  }

  std::span<const std::uint8_t> stream_;
  unsigned state_;
  std::size_t pos_ = 0;
  Bytes buffered_;
};

// Every frame read until the stream ends or a read fails, and the failure's text.
struct Reading {
  std::vector<DecodedMessage> messages;
  std::string failure;
};

Reading read_all(std::span<const std::uint8_t> stream, unsigned chunking) {
  ChunkedStream reader(stream, chunking);
  auto protocol = korvalith::compose(read_message, std::ref(reader), read_header,
                                     std::make_tuple(std::ref(reader), HEADER_SIZE));
  Reading reading;
  for (;;) {
    try {
      reading.messages.push_back(protocol());
    } catch (const EndOfStream&) {
      return reading;
    } catch (const korvalith::Error& error) {
      reading.failure = error.what();
      return reading;
    } catch (const std::exception& error) {
      korvalith::fuzz::undocumented("frames", error);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  const Reading whole = read_all(stream, 0);
  const Reading chunked = read_all(stream, data[0] | 1u);
  if (whole.failure != chunked.failure || whole.messages.size() != chunked.messages.size())
    korvalith::fuzz::broken("frames", "the chunking changed what was read");
  for (std::size_t i = 0; i < whole.messages.size(); ++i) {
    const DecodedMessage& message = whole.messages[i];
    const DecodedMessage& other = chunked.messages[i];
    if (message.type != other.type || message.payload != other.payload || message.data != other.data)
      korvalith::fuzz::broken("frames", "the chunking changed a message");
    // What was read frames again into a body that reads back the same.
    Frame again = frame_message(message.type, message.payload);
    if (read_header(again.header) != again.body.size()) korvalith::fuzz::broken("frames", "header length");
    DecodedMessage back = read_message(again.body);
    if (back.type != message.type || back.payload != message.payload)
      korvalith::fuzz::broken("frames", "a decoded message does not frame back to itself");
  }
  return 0;
}
