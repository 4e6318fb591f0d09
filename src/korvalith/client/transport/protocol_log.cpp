#include "korvalith/client/transport/protocol_log.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "korvalith/util/clocks.hpp"
#include "korvalith/util/errors.hpp"

namespace korvalith::client::transport {

namespace {

// The authenticate message carries the client key: the file keeps every byte but the key's own,
// which become '*' so that lengths and offsets stay those of the wire.
std::string without_client_keys(std::string_view content) {
  static constexpr std::string_view member = "\"clientKey\":\"";
  std::string out(content);
  for (std::size_t at = out.find(member); at != std::string::npos; at = out.find(member, at)) {
    at += member.size();
    for (bool escaped = false; at < out.size() && (escaped || out[at] != '"'); ++at) {
      escaped = !escaped && out[at] == '\\';
      out[at] = '*';
    }
  }
  return out;
}

}  // namespace

struct ProtocolLogWriter::State {
  std::mutex mutex;
  bool has_error = false;
  double start = 0.0;
  std::FILE* fp = nullptr;
  ~State() {
    if (fp != nullptr) std::fclose(fp);
  }
};

ProtocolLogWriter::ProtocolLogWriter(const std::filesystem::path& filename)
    : state_(std::make_shared<State>()) {
  state_->start = monotonic();
  state_->fp = std::fopen(filename.c_str(), "wbe");  // close-on-exec: no child gets the log
  if (state_->fp == nullptr) throw_os_error(errno, "cannot open protocol log " + filename.string());
}

void ProtocolLogWriter::operator()(std::string_view content, double /*time*/,
                                   std::string_view direction) const {
  std::lock_guard lock(state_->mutex);
  if (state_->has_error) return;
  std::FILE* fp = state_->fp;
  const std::string recorded = without_client_keys(content);
  bool ok =
      std::fwrite(recorded.data(), 1, recorded.size(), fp) == recorded.size() && std::fputc('\n', fp) != EOF;
  if (ok) {
    std::string trailer =
        fmt::format("{}B {} T+{:.3f}\n\n", content.size(), direction, monotonic() - state_->start);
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
