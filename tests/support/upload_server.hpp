#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvalith::test {

// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) that takes uploads: it
// records each request whole and gives a fixed answer. One connection at a time.
struct UploadAnswer {
  int status = 200;
  std::string body = R"({"reference": "ref-1"})";
  // Read the request, then say nothing until the server stops.
  bool silent = false;
};

class UploadServer {
 public:
  using Answer = UploadAnswer;

  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  UploadServer() : UploadServer(Answer{}) {}
  explicit UploadServer(Answer answer);
  ~UploadServer();
  UploadServer(const UploadServer&) = delete;
  UploadServer& operator=(const UploadServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  int port() const { return port_; }

  std::vector<Request> requests() const;
  bool wait_for_requests(std::size_t n, double timeout = 10.0) const;

  // The content of the multipart/form-data part named `name`, if the request has one.
  static std::optional<std::string> form_field(const Request& request, const std::string& name);

 private:
  void serve();
  void handle(int fd);

  Answer answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// Port on 127.0.0.1 that nothing listens on (bound, then closed).
int closed_loopback_port();

}  // namespace korvalith::test
