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
constexpr int kReads = 20000;

}  // namespace

// One agent replaces the account's fields while others read them: every read must see one whole
// state, never a torn mix, and the sanitizer must see no race. The writer runs until the readers
// are done, so reads and writes overlap however the threads are scheduled.
TEST(AccountSharedBetweenThreads, ReadersNeverSeeATornAccount) {
  auto account = std::make_shared<Account>(kFirst);
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::atomic<long> writes{0};

  std::thread writer([&] {
    for (long i = 0; !stop; ++i) {
      account->set_data(i % 2 ? kFirst : kSecond);
      ++writes;
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < kReads; ++i) {
        const AccountData d = account->data();
        if (d != kFirst && d != kSecond) ++bad_reads;
        const auto key = account->client_key();
        if (key != kFirst.client_key && key != kSecond.client_key) ++bad_reads;
      }
    });
  }
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_GT(writes.load(), 0);
}

TEST(AccountSharedBetweenThreads, CloneWhileWritingGivesAWholeIndependentCopy) {
  auto account = std::make_shared<Account>(kFirst);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (long i = 0; !stop; ++i) account->set_data(i % 2 ? kFirst : kSecond);
  });
  int bad_clones = 0;
  for (int i = 0; i < kReads; ++i) {
    auto copy = account->clone();
    const AccountData d = copy->data();
    if (d != kFirst && d != kSecond) ++bad_clones;
    copy->set_email("changed@example.com");
  }
  stop = true;
  writer.join();
  EXPECT_EQ(bad_clones, 0);
  EXPECT_NE(account->email(), "changed@example.com");
}

// The single-field setters race with readers of the same field (the logout path clears the
// client key on the core's thread while the client reads it).
TEST(AccountSharedBetweenThreads, FieldSettersRaceSafelyWithFieldReaders) {
  auto account = std::make_shared<Account>(kFirst.email, kSecond.client_key, kFirst.computer_id);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (long i = 0; !stop; ++i) {
      account->set_client_key(i % 2 ? std::optional<std::string>() : kSecond.client_key);
      account->set_email(i % 2 ? kFirst.email : kSecond.email);
    }
  });
  int bad_reads = 0;
  for (int i = 0; i < kReads; ++i) {
    const auto key = account->client_key();
    const auto email = account->email();
    if (key && key != kSecond.client_key) ++bad_reads;
    if (email != kFirst.email && email != kSecond.email) ++bad_reads;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(account->computer_id(), kFirst.computer_id);
}
