#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "korvalith/defs/main_loop_queue.hpp"

using korvalith::client::connection::Disconnected;
using korvalith::defs::MainLoopItem;
using korvalith::defs::MainLoopQueue;
using korvalith::world::Exit;

TEST(MainLoopQueue, KeepsTheOrderOfPutsAndTimesOutWhenEmpty) {
  MainLoopQueue queue;
  EXPECT_EQ(queue.get(0.01), std::nullopt);
  queue.put(Disconnected{"No ClientKey. Unable to connect."});
  queue.put(Exit{0, "shutdown"});
  EXPECT_EQ(queue.get(1.0), MainLoopItem(Disconnected{"No ClientKey. Unable to connect."}));
  EXPECT_EQ(queue.get(), MainLoopItem(Exit{0, "shutdown"}));
  EXPECT_TRUE(queue.empty());
}

// Agents put from their own threads while the runner waits; nothing is lost and no put waits
// for the runner.
TEST(MainLoopQueue, ManyProducersOneBlockedConsumer) {
  MainLoopQueue queue;
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  std::set<std::string> received;
  std::thread consumer([&] {
    for (int i = 0; i < kProducers * kEach; ++i) {
      const MainLoopItem item = queue.get();
      received.insert(std::get<Disconnected>(item).reason);
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) queue.put(Disconnected{std::to_string(p) + "/" + std::to_string(i)});
    });
  }
  for (auto& t : producers) t.join();
  consumer.join();
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kProducers * kEach));
}

TEST(MainLoopQueue, TimedGetWakesForALatePut) {
  MainLoopQueue queue;
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.put(Exit{14, "no recovery"});
  });
  const auto item = queue.get(30.0);
  late.join();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(std::get<Exit>(*item).exit_code, 14);
}
