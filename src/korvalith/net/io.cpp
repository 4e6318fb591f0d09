/*
 * Builds whole transfers out of partial ones and spreads one time-out over many calls: before each
 * call DeadlineStream asks its Deadline for the time left and sets that on the stream it borrows.
 */
#include "korvalith/net/io.hpp"

#include "korvalith/util/errors.hpp"

namespace korvalith::net {

void ByteStream::send_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) data = data.subspan(send(data));
}

void ByteStream::recv_exact(std::span<std::uint8_t> data) {
  while (!data.empty()) {
    std::size_t n = recv(data);
    if (n == 0) throw RuntimeError("connection closed unexpectedly");
    data = data.subspan(n);
  }
}

Deadline::Deadline(Timeout limit) : limit_(limit) {
  if (limit_ && *limit_ > 0)
    end_ = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(*limit_));
}

Timeout Deadline::left() const {
  // No limit and 0 are modes rather than durations, so end_ is neither set nor read for them.
  if (!limit_ || *limit_ <= 0) return limit_;
  const double left = std::chrono::duration<double>(end_ - std::chrono::steady_clock::now()).count();
  // Never returns 0 here, which would mean non-blocking instead of expired.
  if (left <= 0) throw TimeoutError("timed out");
  return left;
}

DeadlineStream::DeadlineStream(ByteStream& stream, Deadline deadline)
    : stream_(stream), deadline_(deadline), saved_(stream.timeout()) {}

DeadlineStream::~DeadlineStream() {
  // An exception leaving a destructor would end the program.
  try {
    stream_.set_timeout(saved_);
  } catch (...) {}
}

std::size_t DeadlineStream::send(std::span<const std::uint8_t> data) {
  stream_.set_timeout(deadline_.left());
  return stream_.send(data);
}

std::size_t DeadlineStream::recv(std::span<std::uint8_t> data) {
  stream_.set_timeout(deadline_.left());
  return stream_.recv(data);
}

}  // namespace korvalith::net
