#include "support/dante.hpp"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

namespace korvalith::test {
namespace {

std::string random_hex(std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::random_device device;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += digits[device() % 16];
  return out;
}

// Runs a command with the given text on its standard input; true when it exits 0.
bool run(const std::string& command, const std::string& input = "") {
  FILE* pipe = ::popen(command.c_str(), "w");
  if (!pipe) return false;
  if (!input.empty()) std::fwrite(input.data(), 1, input.size(), pipe);
  int status = ::pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// useradd takes a lock on the account files; parallel tests may meet it held.
bool retry(const std::function<bool()>& step) {
  for (int i = 0; i < 30; ++i) {
    if (step()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

DanteProxy::DanteProxy(Options options) {
  auto binary = ServerProcess::find_binary("danted");
  if (!binary) {
    skip_reason_ = "danted is not installed (package dante-server)";
    return;
  }
  if (options.with_user) {
    if (::geteuid() != 0) {
      skip_reason_ = "Dante checks SOCKS5 user names against system accounts: creating one needs root";
      return;
    }
    std::string name = "kvpx" + random_hex(8);
    std::string password = random_hex(16);
    if (!retry([&] { return run("useradd -M -N -s /usr/sbin/nologin " + name + " 2>/dev/null"); }) ||
        !retry([&] { return run("chpasswd 2>/dev/null", name + ":" + password + "\n"); })) {
      run("userdel " + name + " 2>/dev/null");
      skip_reason_ = "cannot create the system user Dante needs for user-name authentication";
      return;
    }
    username_ = name;
    password_ = password;
  }

  dir_ = ServerProcess::make_temp_dir("korvalith-dante");
  port_ = ServerProcess::free_port();
  const bool root = ::geteuid() == 0;
  std::ofstream conf(dir_ / "danted.conf");
  conf << "logoutput: stderr\n"
       << "internal: 127.0.0.1 port = " << port_ << "\n"
       << "external: 127.0.0.1\n"
       << "clientmethod: none\n"
       << "socksmethod: " << (options.with_user ? "username" : "none") << "\n";
  if (root) conf << "user.privileged: root\nuser.unprivileged: nobody\n";
  conf << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
       << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n  log: connect\n}\n";
  conf.close();
  if (!process_.start({binary->string(), "-f", (dir_ / "danted.conf").string(), "-N", "1", "-p",
                       (dir_ / "danted.pid").string()},
                      dir_ / "danted.log", port_))
    skip_reason_ = "danted did not start: " + process_.error();
}

int DanteProxy::connections_to(int port) const {
  // "info: pass(1): tcp/connect [: <client> <proxy> -> <proxy's end> 127.0.0.1.<port>"
  std::ifstream log(dir_ / "danted.log");
  const std::string target = " 127.0.0.1." + std::to_string(port);
  int count = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("tcp/connect") == std::string::npos || line.size() < target.size()) continue;
    count += line.compare(line.size() - target.size(), target.size(), target) == 0;
  }
  return count;
}

DanteProxy::~DanteProxy() {
  process_.stop();
  if (!username_.empty()) retry([&] { return run("userdel " + username_ + " 2>/dev/null"); });
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

}  // namespace korvalith::test
