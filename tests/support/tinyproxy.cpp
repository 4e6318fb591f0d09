#include "support/tinyproxy.hpp"

#include <fstream>

namespace korvalith::test {

TinyProxy::TinyProxy(Options options) {
  auto binary = ServerProcess::find_binary("tinyproxy");
  if (!binary) {
    skip_reason_ = "tinyproxy is not installed (package tinyproxy)";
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
  if (options.username && options.password) conf << "BasicAuth " << *options.username << " " << *options.password << "\n";
  conf.close();
  if (!process_.start({binary->string(), "-d", "-c", (dir_ / "tinyproxy.conf").string()}, dir_ / "tinyproxy.log", port_))
    skip_reason_ = "tinyproxy did not start: " + process_.error();
}

TinyProxy::~TinyProxy() {
  process_.stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

}  // namespace korvalith::test
