#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "korvalith/log_sender/reports.hpp"
#include "korvalith/world/http_config.hpp"

namespace korvalith::log_sender {

// How the upload reaches the service: taken from the HttpConfig when the upload starts.
struct UploadRoute {
  bool ssl_verify = true;
  std::string ca_file;    // empty: the system trust store
  std::string proxy_url;  // empty: no proxy
  std::string proxy_user;
  std::string proxy_password;
};

// Throws RuntimeError for a proxy that cannot be used (Proxy::socks()).
UploadRoute upload_route(const world::HttpConfig& http_config);

// One upload of the logs folder: a tar.gz POSTed as the multipart field "logs". `start` runs
// it on a daemon thread; `queue` reports Progress as the bytes go, then LogRef or
// SendingLogsFailed, and always UploadEnded last.
class LogSender {
 public:
  LogSender(std::filesystem::path logs_dir, std::string url, double stall_timeout = 60.0);

  void start(const world::HttpConfig& http_config);

  const std::shared_ptr<ReportQueue> queue;

 private:
  std::filesystem::path logs_dir_;
  std::string url_;
  double stall_timeout_;
};

// Makes a sender per upload. `stall_timeout`: seconds without a byte moving before an upload
// counts as failed, so a silent server cannot hold an upload open forever.
class LogSenderFactory {
 public:
  explicit LogSenderFactory(double stall_timeout = 60.0) : stall_timeout_(stall_timeout) {}
  std::shared_ptr<LogSender> operator()(const std::filesystem::path& logs_dir, const std::string& url) const {
    return std::make_shared<LogSender>(logs_dir, url, stall_timeout_);
  }

 private:
  double stall_timeout_;
};

// Runs one upload on the calling thread, reporting to `queue` (UploadEnded last).
void run_upload(const std::filesystem::path& logs_dir, const std::string& url, const UploadRoute& route,
                double stall_timeout, ReportQueue& queue);

}  // namespace korvalith::log_sender
