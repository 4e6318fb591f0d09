#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <map>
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
  // Each record: {"t":T,"i":I,"pad":"x..."} \n <n>B <direction> T+<s.sss> \n\n
  std::map<int, int> next_index;
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t body_end = text.find("\"}\n", at);
    ASSERT_NE(body_end, std::string::npos) << "torn record at offset " << at;
    body_end += 2;
    std::string body = text.substr(at, body_end - at);
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(body.c_str(), "{\"t\":%d,\"i\":%d,", &t, &i), 2) << body;
    ASSERT_EQ(body.find("{", 1), std::string::npos) << "two bodies run together: " << body;
    std::size_t trailer_end = text.find("\n\n", body_end + 1);
    ASSERT_NE(trailer_end, std::string::npos);
    std::string trailer = text.substr(body_end + 1, trailer_end - body_end - 1);
    std::string direction = t % 2 == 0 ? "client->server" : "server->client";
    std::string expected_head = std::to_string(body.size()) + "B " + direction + " T+";
    ASSERT_EQ(trailer.compare(0, expected_head.size(), expected_head), 0) << trailer;
    ASSERT_EQ(trailer.size() - trailer.find('.') - 1, 3u) << trailer;
    EXPECT_EQ(i, next_index[t]++);  // each thread's records in its own order
    at = trailer_end + 2;
    ++count;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(THREADS * RECORDS));
}

}  // namespace
