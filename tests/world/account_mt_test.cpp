#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "korvalith/world/account.hpp"

using korvalith::world::Account;
using korvalith::world::AccountData;

namespace {

const AccountData kFirst{"first@example.com", "key-one", 1};
const AccountData kSecond{"second@example.org", "a-much-longer-client-key-two", 22};

}  // namespace

// One agent replaces the account's fields while others read them: every read must see one whole
// state, never a torn mix, and the sanitizer must see no race.
TEST(AccountSharedBetweenThreads, ReadersNeverSeeATornAccount) {
  auto account = std::make_shared<Account>(kFirst);
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::atomic<long> reads{0};

  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) account->set_data(i % 2 ? kFirst : kSecond);
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        const AccountData d = account->data();
        if (d != kFirst && d != kSecond) ++bad_reads;
        const auto key = account->client_key();
        if (key != kFirst.client_key && key != kSecond.client_key) ++bad_reads;
        ++reads;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

TEST(AccountSharedBetweenThreads, CloneWhileWritingGivesAWholeIndependentCopy) {
  auto account = std::make_shared<Account>(kFirst);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) account->set_data(i % 2 ? kFirst : kSecond);
    stop = true;
  });
  int clones = 0;
  while (!stop) {
    auto copy = account->clone();
    const AccountData d = copy->data();
    ASSERT_TRUE(d == kFirst || d == kSecond);
    copy->set_email("changed@example.com");
    ++clones;
  }
  writer.join();
  EXPECT_GT(clones, 0);
  EXPECT_NE(account->email(), "changed@example.com");
}

// The single-field setters race with readers of the same field (the logout path clears the
// client key on the core's thread while the client reads it).
TEST(AccountSharedBetweenThreads, FieldSettersRaceSafelyWithFieldReaders) {
  auto account = std::make_shared<Account>(kFirst.email, kSecond.client_key, kFirst.computer_id);
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      account->set_client_key(i % 2 ? std::optional<std::string>() : kSecond.client_key);
      account->set_email(i % 2 ? kFirst.email : kSecond.email);
    }
    stop = true;
  });
  while (!stop) {
    const auto key = account->client_key();
    const auto email = account->email();
    if (key && key != kSecond.client_key) ++bad_reads;
    if (email != kFirst.email && email != kSecond.email) ++bad_reads;
  }
  writer.join();
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(account->computer_id(), kFirst.computer_id);
}
