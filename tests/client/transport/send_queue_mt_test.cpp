#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvalith/client/transport/send_queue.hpp"

namespace korvalith::client::transport {
namespace {

// Several producers and the one consumer the system has: every FIFO item arrives exactly once
// and in each producer's order; keyed items are either sent or handed back as discarded.
TEST(SendQueueThreads, ProducersAndOneConsumerLoseNothing) {
  constexpr int producers = 4;
  constexpr int per_producer = 2000;
  auto queue = make_server_send_queue();
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      ++started;
      for (int i = 0; i < per_producer; ++i) {
        queue->add(ServerMessagePayload("printjob.status", {{"p", p}, {"i", i}}));
        if (i % 10 == 0) queue->add(ServerMessagePayload("HEARTBEAT", Json::array()));
      }
    });
  }
  std::map<int, int> next_expected;
  int fifo_seen = 0;
  int heartbeats_seen = 0;
  std::thread consumer([&] {
    while (true) {
      std::optional<Fetched> fetched;
      try {
        fetched = queue->get_wait(std::nullopt);
      } catch (const QueueShutdown&) {
        return;
      } catch (const RuntimeError&) {
        return;  // shut down between two takes: the already-shut-down error, not the signal
      }
      Fetched& got = *fetched;
      if (got.item.msg == "HEARTBEAT") {
        heartbeats_seen += 1 + static_cast<int>(got.discarded.size());
        continue;
      }
      int p = got.item.payload["p"];
      int i = got.item.payload["i"];
      EXPECT_EQ(i, next_expected[p]);
      next_expected[p] = i + 1;
      ++fifo_seen;
    }
  });
  for (auto& t : threads) t.join();
  // Let the consumer drain before the shutdown: shut-down queues keep what is waiting.
  while (queue->size() > 0) std::this_thread::yield();
  queue->shutdown("done");
  consumer.join();
  EXPECT_EQ(fifo_seen, producers * per_producer);
  EXPECT_EQ(heartbeats_seen, producers * per_producer / 10);
}

// A shutdown from another thread always wakes a consumer that waits without limit.
TEST(SendQueueThreads, ShutdownRacingTheWaitNeverHangs) {
  for (int round = 0; round < 200; ++round) {
    auto queue = make_server_send_queue();
    std::thread consumer([&] {
      try {
        queue->get_wait(std::nullopt);
        ADD_FAILURE() << "returned without work";
      } catch (const QueueShutdown&) {
      } catch (const RuntimeError&) {
        // shut down before the wait began
      }
    });
    queue->shutdown("round over");
    consumer.join();
  }
}

}  // namespace
}  // namespace korvalith::client::transport
