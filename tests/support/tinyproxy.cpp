/*
 * Writes a configuration into a temp folder, starts tinyproxy on it through ServerProcess and
 * later counts requests by reading the proxy's log. A failed set-up does not throw from here but
 * leaves its cause in skip_reason_, which is empty when the proxy runs.
 */
#include "support/tinyproxy.hpp"

#include <cctype>
#include <fstream>

namespace korvalith::test {

TinyProxy::TinyProxy(Options options) {
  auto binary = ServerProcess::find_binary("tinyproxy");
  if (!binary) {
    skip_reason_ = "tinyproxy is not installed (package tinyproxy)";
    // port_ stays 0 and dir_ empty, which tells the destructor that there is no folder to remove.
    return;
  }
  dir_ = ServerProcess::make_temp_dir("korvalith-tinyproxy");
  port_ = ServerProcess::free_port();
  std::ofstream conf(dir_ / "tinyproxy.conf");
  conf << "Port " << port_ << "\n"
       << "Listen 127.0.0.1\n"
       << "Timeout 30\n"
       << "MaxClients 32\n"
       << "LogLevel Info\n"
       << "PidFile \"" << (dir_ / "tinyproxy.pid").string() << "\"\n"
       << "Allow 127.0.0.1\n";
  // No ConnectPort line: CONNECT is allowed to every port.
  if (options.username && options.password)
    conf << "BasicAuth " << *options.username << " " << *options.password << "\n";
  // Flushes the file, so the proxy reads it whole when it starts.
  conf.close();
  // -d keeps tinyproxy in the foreground, so the process that start() watches is the server
  // itself.
  if (!process_.start({binary->string(), "-d", "-c", (dir_ / "tinyproxy.conf").string()},
                      dir_ / "tinyproxy.log", port_))
    skip_reason_ = "tinyproxy did not start: " + process_.error();
}

int TinyProxy::requests_to(int port) const {
  // "Request (file descriptor 4): CONNECT 127.0.0.1:8443 HTTP/1.1" or "... POST http://host:port/..."
  std::ifstream log(dir_ / "tinyproxy.log");
  const std::string target = ":" + std::to_string(port);
  int count = 0;
  for (std::string line; std::getline(log, line);) {
    auto request = line.find("Request (");
    if (request == std::string::npos) continue;
    // The search begins at the request text, so digits earlier in the log line cannot match.
    auto at = line.find(target, request);
    if (at == std::string::npos) continue;
    const auto after = at + target.size();
    // Adds 1 if the port number ends here. For port 80, ":80" is also found in ":8080", but the
    // digit after it rules that line out.
    count += after == line.size() || !std::isdigit(static_cast<unsigned char>(line[after]));
  }
  return count;
}

TinyProxy::~TinyProxy() {
  // Stopped before the folder goes, so the proxy no longer writes its log and pid file there.
  process_.stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

}  // namespace korvalith::test
