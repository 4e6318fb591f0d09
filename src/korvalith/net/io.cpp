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

}  // namespace korvalith::net
