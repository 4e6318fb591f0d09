/*
 * Takes snapshots of the process's own statistics before, during and after three extra threads
 * run, and checks that the thread count follows them and that the text form parses back to the
 * same JSON.
 */
#include "korvalith/util/process_stats.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvalith::util {
namespace {

TEST(ProcessStats, CountsThreadsAndMemoryAndGivesTheSameAsJsonText) {
  const auto [before, before_json] = get_process_stats();
  EXPECT_EQ(Json::parse(before_json), before);
  ASSERT_TRUE(before["num_threads"].is_number_integer());
  ASSERT_TRUE(before["rss"].is_array());
  EXPECT_GT(before["rss"][0].get<std::int64_t>(), 0);
  const std::string rss_text = before["rss"][1].get<std::string>();
  EXPECT_EQ(rss_text.substr(rss_text.size() - 2), "MB");

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // The threads spin until stop is set, so they are alive for the second snapshot and must be
    // released before the joins.
    threads.emplace_back([&stop] {
      while (!stop) std::this_thread::yield();
    });
  }
  const auto [during, during_json] = get_process_stats();
  stop = true;
  for (auto& thread : threads) thread.join();
  // Against the count after the join: a sanitizer may have started a thread of its own meanwhile.
  const auto after = get_process_stats().first;
  EXPECT_EQ(during["num_threads"].get<int>(), after["num_threads"].get<int>() + 3);
}

}  // namespace
}  // namespace korvalith::util
