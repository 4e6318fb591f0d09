#include "korvalith/net/descriptor.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>

#include "korvalith/net/os_error.hpp"

namespace korvalith::net {

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

void Descriptor::shutdown() noexcept {
  if (!shut_down_.exchange(true, std::memory_order_acq_rel) && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool wait_ready(int fd, short events, double timeout) {
  using clock = std::chrono::steady_clock;
  const bool unlimited = timeout < 0;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(unlimited ? 0.0 : timeout));
  for (;;) {
    int wait_ms = -1;
    if (!unlimited) {
      auto left = std::chrono::duration<double, std::milli>(deadline - clock::now()).count();
      wait_ms = left <= 0 ? 0 : static_cast<int>(std::ceil(left));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r > 0) return true;  // ready, hung up or in error: the next call tells which
    if (r == 0) {
      if (unlimited || clock::now() >= deadline) return false;
      continue;
    }
    if (errno == EINTR) continue;
    throw_os_error(errno);
  }
}

}  // namespace korvalith::net
