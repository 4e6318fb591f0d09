#pragma once

// What the tests that run the korvalith program share: a sandbox to run it in, the closing line's
// form and a loopback HTTP server for the credentials check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

namespace korvalith::test {

namespace fs = std::filesystem;

inline fs::path write(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  return file;
}

inline std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A place to run the program: its own home, working folder and settings folder.
struct Sandbox {
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path cwd = dir.path() / "cwd";
  fs::path settings = dir.path() / "settings";
  Sandbox() {
    fs::create_directories(home);
    fs::create_directories(cwd);
  }
  ChildProcess::Options options(std::vector<std::string> args,
                                std::string service_url = "https://127.0.0.1:1") const {
    ChildProcess::Options o;
    o.args = std::move(args);
    o.cwd = cwd;
    o.env["HOME"] = home.string();
    o.env["KORVALITH_SERVICE_URL"] = service_url;
    o.unset_env = {"PRINT_CLIENT_EMAIL", "PRINT_CLIENT_PASSWORD"};
    return o;
  }
  std::string settings_arg() const { return "--settings-dir=" + settings.string(); }
  fs::path log_file() const { return settings / "logs" / "korvalith.log"; }
};

// Arguments that run the program with a client key against a service that is not there: it
// keeps trying to connect until SIGINT tells it to stop (in a release build too).
inline std::vector<std::string> running_args(const Sandbox& box, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--headless", box.settings_arg(), "--settings-dir-create",
                                   "--client-key=test-key"};
  if (std::find(extra.begin(), extra.end(), "--shutdown-on-sigint") == extra.end())
    args.push_back("--shutdown-on-sigint");
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Every file under `folder` with its bytes, except those under `except` (a sub-folder's name).
inline std::map<std::string, std::string> file_contents(const fs::path& folder,
                                                        const std::string& except = "") {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), folder).string();
    if (!except.empty() && name == except) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[name] = read(it->path());
  }
  return files;
}

// "[APP_CLOSE] Closing after 1.234s. Exit code 0." (or APP_CLOSE_WITH_ERROR).
inline bool is_closing_line(const std::string& line) {
  std::string rest;
  for (const char* prefix : {"[APP_CLOSE] Closing after ", "[APP_CLOSE_WITH_ERROR] Closing after "}) {
    if (line.rfind(prefix, 0) == 0) rest = line.substr(std::string(prefix).size());
  }
  auto mid = rest.find("s. Exit code ");
  if (rest.empty() || mid == std::string::npos || mid == 0 || rest.back() != '.') return false;
  if (rest.substr(0, mid).find_first_not_of("0123456789dhm .") != std::string::npos) return false;
  std::string code = rest.substr(mid + 13, rest.size() - mid - 14);
  return !code.empty() && code.find_first_not_of("-0123456789") == std::string::npos;
}

inline std::size_t count_closing_lines(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const auto& line : lines) n += is_closing_line(line) ? 1 : 0;
  return n;
}

// A loopback HTTP server for the credentials check that answers when it is told to.
class KeyServer {
 public:
  KeyServer(int status, std::string body) : status_(status), body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~KeyServer() {
    release();
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Answers held requests (and every later one at once).
  void release() {
    if (!released_.exchange(true)) gate_.set_value();
  }
  bool wait_for_request(double seconds) {
    return requested_.get_future().wait_for(std::chrono::duration<double>(seconds)) ==
           std::future_status::ready;
  }
  std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  void serve() {
    int client = accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    std::string data;
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      request_ = data;
    }
    requested_.set_value();
    gate_future_.wait();
    std::string reply =
        "HTTP/1.1 " + std::to_string(status_) +
        " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_.size()) +
        "\r\nConnection: close\r\n\r\n" + body_;
    send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(client);
  }

  int status_;
  std::string body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::promise<void> gate_;
  std::shared_future<void> gate_future_ = gate_.get_future().share();
  std::atomic<bool> released_{false};
  std::promise<void> requested_;
  std::mutex mutex_;
  std::string request_;
  std::thread thread_;
};

}  // namespace korvalith::test
