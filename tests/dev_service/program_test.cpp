#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "korvalith/net/http_client.hpp"
#include "korvalith/util/types.hpp"
#include "support/proxy_process.hpp"

namespace {

// The program prints where it serves, serves, and ends cleanly on SIGTERM and SIGINT.
TEST(DevServiceProgram, PrintsItsAddressesServesAndStopsOnSignals) {
  const std::string binary = std::string(KORVALITH_BINARY_DIR) + "/bin/korvalith-dev-service";
  ASSERT_TRUE(std::filesystem::exists(binary)) << binary;
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    auto dir = korvalith::test::ServerProcess::make_temp_dir("korvalith-dev-program");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl(binary.c_str(), binary.c_str(), "--dir", dir.c_str(), "--client-key", "k-123", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* stream = ::fdopen(out[0], "r");
    char line[512];
    std::string base_url, ca_file;
    while ((base_url.empty() || ca_file.empty()) && std::fgets(line, sizeof line, stream)) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (text.rfind("base URL: ", 0) == 0) base_url = text.substr(10);
      if (text.rfind("CA file: ", 0) == 0) ca_file = text.substr(9);
    }
    ASSERT_EQ(base_url.rfind("https://127.0.0.1:", 0), 0u) << base_url;
    EXPECT_EQ(std::filesystem::path(ca_file).parent_path(), dir);
    korvalith::net::HttpOptions options;
    options.trust.ca_file = ca_file;
    auto reply = korvalith::net::http_get(
        base_url + "/client/key",
        {{"Authorization", "Basic ZGV2QGtvcnZhbGl0aC5leGFtcGxlOmRldi1wYXNzd29yZA=="}}, 5, options);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(korvalith::Json::parse(reply.body)["clientKey"], "k-123");
    ::kill(pid, signal_number);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended || !WIFEXITED(status)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "did not end on the signal";
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::fclose(stream);
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
