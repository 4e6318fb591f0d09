#include "korvalith/client/transport/protocol_log.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "korvalith/util/clocks.hpp"
#include "korvalith/util/errors.hpp"

namespace korvalith::client::transport {

struct ProtocolLogWriter::State {
  std::mutex mutex;
  bool has_error = false;
  double start = 0.0;
  std::FILE* fp = nullptr;
  ~State() {
    if (fp != nullptr) std::fclose(fp);
  }
};

ProtocolLogWriter::ProtocolLogWriter(const std::filesystem::path& filename) : state_(std::make_shared<State>()) {
  state_->start = monotonic();
  state_->fp = std::fopen(filename.c_str(), "wb");
  if (state_->fp == nullptr) throw_os_error(errno, "cannot open protocol log " + filename.string());
}

void ProtocolLogWriter::operator()(std::string_view content, double /*time*/, std::string_view direction) const {
  std::lock_guard lock(state_->mutex);
  if (state_->has_error) return;
  std::FILE* fp = state_->fp;
  bool ok = std::fwrite(content.data(), 1, content.size(), fp) == content.size() && std::fputc('\n', fp) != EOF;
  if (ok) {
    std::string trailer = fmt::format("{}B {} T+{:.3f}\n\n", content.size(), direction, monotonic() - state_->start);
    ok = std::fwrite(trailer.data(), 1, trailer.size(), fp) == trailer.size();
  }
  if (ok) ok = std::fflush(fp) == 0;
  if (!ok) {
    // Disabled for good; the connection must not notice.
    state_->has_error = true;
    std::clearerr(fp);
  }
}

bool ProtocolLogWriter::has_error() const {
  std::lock_guard lock(state_->mutex);
  return state_->has_error;
}

void noop_protocol_log_writer(std::string_view, double, std::string_view) {}

}  // namespace korvalith::client::transport
