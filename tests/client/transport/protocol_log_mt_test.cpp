#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "korvalith/client/transport/protocol_log.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ProtocolLogWriter, RecordsOfConcurrentThreadsNeverInterleave) {
  auto dir = fs::temp_directory_path() / ("korvalith-protolog-mt-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto file = dir / "protocol.log";
  korvalith::client::transport::ProtocolLogWriter writer(file);
  constexpr int THREADS = 4;
  constexpr int RECORDS = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([writer, t] {
      std::string direction = t % 2 == 0 ? "client->server" : "server->client";
      for (int i = 0; i < RECORDS; ++i) {
        // Bodies of different lengths, so a torn record cannot pass for a whole one.
        std::string body = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + ",\"pad\":\"" +
                           std::string(static_cast<std::size_t>(i % 50), 'x') + "\"}";
        writer(body, 0.0, direction);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  static const std::regex RECORD(R"(^(\{"t":(\d+),"i":(\d+),"pad":"x*"\})\n(\d+)B (client->server|server->client) T\+\d+\.\d{3}\n\n)");
  std::map<int, int> next_index;
  std::size_t count = 0;
  auto at = text.cbegin();
  std::smatch match;
  while (at != text.cend()) {
    ASSERT_TRUE(std::regex_search(at, text.cend(), match, RECORD)) << "torn record at offset " << (at - text.cbegin());
    EXPECT_EQ(std::stoul(match[4]), match[1].length());
    int t = std::stoi(match[2]);
    EXPECT_EQ(match[5], t % 2 == 0 ? "client->server" : "server->client");
    EXPECT_EQ(std::stoi(match[3]), next_index[t]++);  // each thread's records in its own order
    at += match.length(0);
    ++count;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(THREADS * RECORDS));
}

}  // namespace
