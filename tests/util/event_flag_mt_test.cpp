/*
 * Tests EventFlag across threads: set() releases the blocked waiters and holds until clear(), and
 * a timed wait reports whether the flag was set in time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "korvalith/util/clocks.hpp"
#include "korvalith/util/event_flag.hpp"

namespace {

TEST(EventFlag, SetWakesEveryWaiterAndStaysSetUntilCleared) {
  korvalith::EventFlag flag;
  EXPECT_FALSE(flag.is_set());
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (flag.wait()) ++woken;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The pause gives the waiters time to block; a wait() that returned before set() would show up
  // here.
  EXPECT_EQ(woken, 0);
  flag.set();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(flag.is_set());
  // A zero timeout still succeeds, since the flag is already set.
  EXPECT_TRUE(flag.wait(0.0));
  flag.clear();
  EXPECT_FALSE(flag.is_set());
}

TEST(EventFlag, WaitWithTimeoutReturnsFalseNoEarlierThanTheTimeout) {
  korvalith::EventFlag flag;
  for (double timeout : {0.0, 0.01, 0.05}) {
    double start = korvalith::monotonic();
    EXPECT_FALSE(flag.wait(timeout));
    // The clock is read before the wait, so the measured span covers the whole timeout.
    EXPECT_GE(korvalith::monotonic() - start, timeout);
  }
  std::thread setter([&flag] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    flag.set();
  });
  EXPECT_TRUE(flag.wait(10.0));
  setter.join();
}

}  // namespace
