/*
 * Checks the queue that hands items to the main loop: its order, blocking and timed gets, puts
 * from several threads, and a wake descriptor that poll can wait on. The descriptor only mirrors
 * the queue's state: polling takes nothing out, and an item must still be fetched with get.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "korvalith/defs/main_loop_queue.hpp"

using korvalith::defs::Disconnected;
using korvalith::defs::MainLoopItem;
using korvalith::defs::MainLoopQueue;
using korvalith::world::Exit;

TEST(MainLoopQueue, KeepsTheOrderOfPutsAndTimesOutWhenEmpty) {
  MainLoopQueue queue;
  // A timed get gives an empty optional when the time runs out; the get without a limit returns
  // the item itself.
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
  // Only this thread touches the set until it is joined, so the set needs no lock. It asks for
  // exactly 2000 items and so ends without a stop marker.
  std::thread consumer([&] {
    for (int i = 0; i < kProducers * kEach; ++i) {
      const MainLoopItem item = queue.get();
      received.insert(std::get<Disconnected>(item).reason);
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Texts such as "2/17" are unique, so a set of 2000 at the end shows that none was lost or
      // delivered twice.
      for (int i = 0; i < kEach; ++i) queue.put(Disconnected{std::to_string(p) + "/" + std::to_string(i)});
    });
  }
  for (auto& t : producers) t.join();
  consumer.join();
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kProducers * kEach));
}

bool readable(int fd, int timeout_ms = 0) {
  pollfd p{fd, POLLIN, 0};
  // poll also returns 1 for an error or hang-up, hence the look at revents. A timeout of 0 only
  // samples the state.
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

// The runner sleeps on this descriptor: readable exactly while items wait, whichever get takes
// them.
TEST(MainLoopQueue, WakeDescriptorIsReadableExactlyWhileItemsWait) {
  struct Step {
    const char* name;
    std::function<void(MainLoopQueue&)> act;
    bool readable;
  };
  // The steps build on each other: with two items in, taking one must leave the descriptor
  // readable, and only taking the second may clear it.
  const std::vector<Step> steps = {
      {"new queue", [](MainLoopQueue&) {}, false},
      {"first put",
       [](MainLoopQueue& q) {
         q.put(Exit{0, "a"});
       },
       true},
      {"second put",
       [](MainLoopQueue& q) {
         q.put(Exit{0, "b"});
       },
       true},
      {"one of two taken", [](MainLoopQueue& q) { q.get(); }, true},
      {"last taken by a timed get", [](MainLoopQueue& q) { q.get(1.0); }, false},
      {"timed get on the empty queue", [](MainLoopQueue& q) { q.get(0.0); }, false},
      {"put again", [](MainLoopQueue& q) { q.put(Disconnected{"c"}); }, true},
      {"taken by a blocking get", [](MainLoopQueue& q) { q.get(); }, false},
  };
  MainLoopQueue queue;
  for (const Step& step : steps) {
    step.act(queue);
    EXPECT_EQ(readable(queue.wake_fd()), step.readable) << step.name;
  }
}

TEST(MainLoopQueue, WaitOnTheWakeDescriptorEndsAtAPutFromAnotherThread) {
  MainLoopQueue queue;
  std::thread late([&] {
    // The pause makes it likely that the poll is already waiting; if the put came first, the
    // descriptor would be readable at once and the test still holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.put(Exit{3, "late"});
  });
  EXPECT_TRUE(readable(queue.wake_fd(), 30000));
  late.join();
  const auto item = queue.get(0.0);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(std::get<Exit>(*item).exit_code, 3);
}

TEST(MainLoopQueue, TimedGetWakesForALatePut) {
  MainLoopQueue queue;
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.put(Exit{14, "no recovery"});
  });
  // The long limit is only reached when the put fails to wake the waiter.
  const auto item = queue.get(30.0);
  late.join();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(std::get<Exit>(*item).exit_code, 14);
}
