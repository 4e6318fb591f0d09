/*
 * Drives the server send queue through its public calls and checks which item each fetch serves,
 * which older ones it reports as discarded and what stays behind. Small builders at the top make
 * the items and turn lists and exceptions into plain values that can be compared. A typical test
 * takes a fresh queue, adds items and drains it with get(). The tests of waiting run get_wait on a
 * std::async thread while the test thread adds work or shuts the queue down. Later tests also
 * build the priority queue and its sub-queues directly, where the table or the retain setting
 * matters.
 */
#include "korvalith/client/transport/send_queue.hpp"

#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvalith::client::transport {
namespace {

using namespace std::chrono_literals;

// Tests that check discarded times or the spread pass an explicit when, so their results do not
// depend on the clock.
ServerMessagePayload item(const std::string& msg, Json payload = Json::array(), double when = 0) {
  return ServerMessagePayload(msg, std::move(payload), when);
}

// The connection is the key under which these items supersede each other; n tells apart the items
// of one connection.
ServerMessagePayload scales(const std::string& connection, int n) {
  return item("scales.data", {{"connectionUuid", connection}, {"n", n}});
}

std::vector<std::string> types(const std::vector<ServerMessagePayload>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.msg);
  return out;
}

// A call that throws nothing yields "<no error>", so a missing exception shows up as a text
// mismatch in the caller's EXPECT_EQ.
template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

TEST(ServerMessagePayload, StampsCreationTimeAndShowsTypeAndPayload) {
  ServerMessagePayload a("HEARTBEAT", Json::array());
  ServerMessagePayload b("x", {{"k", 1}});
  EXPECT_GT(a.when, 0);
  // Less or equal, since two readings taken this close together may be the same.
  EXPECT_LE(a.when, b.when);
  EXPECT_EQ(a.to_string(), "HEARTBEAT:[]");
  EXPECT_EQ(b.to_string(), R"(x:{"k":1})");
}

// An item whose payload is shared with its maker (a part of a larger value it keeps alive) is
// queued, keyed, shown and compared as one holding that payload itself.
TEST(ServerMessagePayload, ASharedPayloadCountsAsItsOwn) {
  struct Case {
    std::string msg;
    Json payload;
  };
  // Holds both keyed and FIFO types, so the queue part below must cope with either outcome.
  const std::vector<Case> cases = {{"list.systemInfo", {{"hostname", "h"}, {"pid", 1}}},
                                   {"scales.data", {{"connectionUuid", "X"}, {"n", 1}}},
                                   {"printjob.status", {{"id", 7}}},
                                   {"other", Json::array()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    auto request = std::make_shared<const Json>(Json{{"event", c.msg}, {"payload", c.payload}});
    // The second pointer addresses only the payload but shares ownership of the whole request.
    ServerMessagePayload shared(c.msg, SharedJson(request, &request->at("payload")));
    // From here the item alone keeps the request alive; if it held a bare reference to the
    // payload, the reads below would touch freed memory.
    request.reset();
    // Takes the shared item's creation time, so that the clock cannot make the two differ.
    const ServerMessagePayload owned(c.msg, c.payload, shared.when);
    EXPECT_EQ(shared.body(), c.payload);
    EXPECT_EQ(shared, owned);
    EXPECT_EQ(shared.to_string(), owned.to_string());

    // The shared item supersedes an owned one of its key and comes out whole.
    auto queue = make_server_send_queue();
    queue->add(owned);
    queue->add(shared);
    Fetched first = queue->get();
    EXPECT_EQ(first.item.body(), c.payload);
    // One get() empties the queue for a keyed type, with the owned item counted as discarded; a
    // FIFO type still holds the second item, which must come out whole as well.
    if (queue->size() == 0) {
      EXPECT_EQ(first.discarded.size(), 1u);
    } else {
      EXPECT_EQ(queue->get().item.body(), c.payload);
    }
  }
  EXPECT_THROW(ServerMessagePayload("x", SharedJson()), AssertionError);
}

// The key of a scales item is its connectionUuid. An object without that member and a payload that
// is no object fail with different error types.
TEST(KeyFunctions, GetMsgAndScalesData) {
  EXPECT_EQ(get_msg(item("list.printers")), "list.printers");
  EXPECT_EQ(scales_data(scales("X", 1)), "X");
  EXPECT_THROW(scales_data(item("scales.data", {{"other", 1}})), KeyError);
  EXPECT_THROW(scales_data(item("scales.data", Json::array())), TypeError);
}

TEST(SendQueue, ServesByPriorityTable) {
  auto queue = make_server_send_queue();
  // The items go in exactly opposite to the expected order, so serving by arrival would fail the
  // comparison.
  for (const char* type :
       {"HEARTBEAT", "list.systemInfo", "list.printers", "scales.data", "other", "printjob.status"}) {
    queue->add(type == std::string("scales.data") ? scales("X", 1) : item(type));
  }
  std::vector<std::string> served;
  while (queue->have_stuff_to_do()) served.push_back(queue->get().item.msg);
  EXPECT_EQ(served, (std::vector<std::string>{"printjob.status", "other", "scales.data", "list.printers",
                                              "list.systemInfo", "HEARTBEAT"}));
  // On a drained queue get() throws at once instead of waiting for work.
  EXPECT_EQ(error_text([&] { queue->get(); }), "Nothing to fetch");
  EXPECT_THROW(queue->get(), IndexError);
}

TEST(SendQueue, KeyedTypesSendTheNewestAndDiscardTheOlder) {
  auto queue = make_server_send_queue();
  // Only creation times come back for superseded items, so the distinct times 1.0 and 2.0 are what
  // identifies A and B, oldest first.
  queue->add(item("list.printers", "A", 1.0));
  queue->add(item("list.printers", "B", 2.0));
  queue->add(item("list.printers", "C", 3.0));
  EXPECT_EQ(queue->size(), 1u);  // one waiting key
  Fetched got = queue->get();
  EXPECT_EQ(got.item.payload, "C");
  // A and B were dropped as C came; their creation times remain, for their age and count.
  EXPECT_EQ(got.discarded, (std::vector<double>{1.0, 2.0}));
  EXPECT_FALSE(queue->have_stuff_to_do());
  EXPECT_EQ(queue->size(), 0u);
}

TEST(SendQueue, ScalesDataIsKeyedByConnectionAndAReturningKeyGoesToTheBack) {
  auto queue = make_server_send_queue();
  queue->add(scales("X", 1));
  queue->add(scales("Y", 1));
  // Replaces the waiting X item but keeps X's place ahead of Y: the first get() returns X with n 2
  // and one discarded time.
  queue->add(scales("X", 2));
  Fetched first = queue->get();
  EXPECT_EQ(first.item.payload["n"], 2);
  ASSERT_EQ(first.discarded.size(), 1u);
  queue->add(scales("X", 3));  // X was served: it now waits behind Y
  Fetched second = queue->get();
  EXPECT_EQ(second.item.payload["connectionUuid"], "Y");
  EXPECT_TRUE(second.discarded.empty());
  EXPECT_EQ(queue->get().item.payload["n"], 3);
}

// Keys that compare equal are one key however they were made; a key that has no canonical
// form is refused and leaves the queue as it was.
TEST(SendQueue, KeysCompareByOneCanonicalForm) {
  struct Case {
    const char* name;
    std::vector<Json> keys;
    std::size_t waiting;  // distinct keys
  };
  // Each row lists keys added in order and how many distinct ones must remain. For the fraction
  // row, 1.5, 1.5 and 1 leave two waiting and one discarded. In the join row both arrays would
  // read "a,,b" if their texts were joined by a comma, yet they must stay two keys.
  const std::vector<Case> cases = {
      {"parsed 1, built 1, 1.0", {Json::parse("1"), Json(1), Json(1.0)}, 1},
      {"minus zero and zero", {Json(-0.0), Json(0), Json::parse("0.0")}, 1},
      {"negative whole float", {Json(-7), Json(-7.0)}, 1},
      {"nested numbers", {Json::parse(R"({"a":[1,2]})"), Json({{"a", {1.0, 2u}}})}, 1},
      {"number and its text", {Json(1), Json("1")}, 2},
      {"fraction", {Json(1.5), Json(1.5), Json(1)}, 2},
      {"texts that a plain join would confuse", {Json::array({"a,", "b"}), Json::array({"a", ",b"})}, 2},
      {"invalid UTF-8 bytes", {Json("\xff"), Json("\xfe"), Json("\xff")}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = make_server_send_queue();
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      queue->add(item("scales.data", {{"connectionUuid", c.keys[i]}, {"n", i}}));
    }
    EXPECT_EQ(queue->size(), c.waiting);
    std::size_t fetched = 0;
    std::size_t discarded = 0;
    while (queue->have_stuff_to_do()) {
      Fetched got = queue->get();
      ++fetched;
      discarded += got.discarded.size();
    }
    EXPECT_EQ(fetched, c.waiting);
    // Nothing may vanish: each added item is either fetched or counted as discarded, such as 2 + 1
    // = 3 for the fraction row.
    EXPECT_EQ(fetched + discarded, c.keys.size());
  }

  auto queue = make_server_send_queue();
  queue->add(scales("X", 1));
  // NaN and both infinities are refused, first nested inside an object key and then as the key
  // itself.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    SCOPED_TRACE(bad);
    const std::string text = error_text([&] {
      queue->add(item("scales.data", {{"connectionUuid", {{"id", bad}}}}));
    });
    EXPECT_TRUE(text.starts_with("a send-queue key must not hold ")) << text;
    EXPECT_THROW(queue->add(item("scales.data", {{"connectionUuid", bad}})), ValueError);
  }
  // The valid item added before the refusals is still the only one waiting.
  EXPECT_EQ(queue->size(), 1u);
  EXPECT_EQ(queue->get().item.payload["connectionUuid"], "X");
  EXPECT_FALSE(queue->have_stuff_to_do());
}

// The key function's exception passes through add to the caller, and neither an item nor an empty
// key may remain.
TEST(SendQueue, FailingKeyFunctionQueuesNothing) {
  auto queue = make_server_send_queue();
  EXPECT_THROW(queue->add(item("scales.data", {{"n", 1}})), KeyError);
  EXPECT_FALSE(queue->have_stuff_to_do());
  queue->add(item("other"));  // the lock was released
  EXPECT_EQ(queue->size(), 1u);
}

// Arrival order and priority order agree here, so 1, 2, 3, 4 shows the order kept within each
// type; equal types never supersede each other.
TEST(SendQueue, FifoTypesSendEveryItemInOrder) {
  auto queue = make_server_send_queue();
  queue->add(item("printjob.status", 1));
  queue->add(item("printjob.status", 2));
  queue->add(item("other", 3));
  queue->add(item("other", 4));
  EXPECT_EQ(queue->size(), 4u);
  std::vector<Json> served;
  while (queue->size() > 0) {
    Fetched got = queue->get();
    EXPECT_TRUE(got.discarded.empty());
    served.push_back(got.item.payload);
  }
  EXPECT_EQ(served, (std::vector<Json>{1, 2, 3, 4}));
}

// Once shut down, add, get, get_wait and a second shutdown all fail with the same text, which
// keeps naming the first reason, not "again". The read-only calls go on working and the waiting
// item is kept.
TEST(SendQueue, ShutdownIsFinalAndNamesItsReason) {
  auto queue = make_server_send_queue();
  queue->add(item("other"));
  queue->shutdown("bye now");
  EXPECT_TRUE(queue->is_shutdown());
  EXPECT_EQ(queue->shutdown_reason(), "bye now");
  const std::string expected = "Queue already shutdown bye now";
  EXPECT_EQ(error_text([&] { queue->add(item("other")); }), expected);
  EXPECT_EQ(error_text([&] { queue->get(); }), expected);
  EXPECT_EQ(error_text([&] { queue->get_wait(); }), expected);  // not the shut-down signal
  EXPECT_EQ(error_text([&] { queue->shutdown("again"); }), expected);
  EXPECT_THROW(queue->get_wait(), RuntimeError);
  // Still answering.
  EXPECT_TRUE(queue->have_stuff_to_do());
  EXPECT_EQ(queue->size(), 1u);
  EXPECT_EQ(queue->get_all(true).size(), 1u);
}

TEST(SendQueue, GetWaitDoesNotReturnOnItsTimeoutButOnWork) {
  auto queue = make_server_send_queue();
  // The future is declared after the queue and its destructor waits for the task, so the queue
  // outlives the thread that uses it.
  auto waiter = std::async(std::launch::async, [&] { return queue->get_wait(0.02).item.msg; });
  // 150 ms spans several of the 0.02 s timeouts; had get_wait returned or thrown on one of them,
  // the future would be ready by now.
  EXPECT_EQ(waiter.wait_for(150ms), std::future_status::timeout);
  queue->add(item("list.printers"));
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), "list.printers");
}

TEST(SendQueue, ShutdownWakesAWaiterWithTheSignalEvenWithItemsWaiting) {
  // Covers both ways of waiting: without a limit, and waking up every 0.05 s.
  for (std::optional<double> timeout : {std::optional<double>(), std::optional<double>(0.05)}) {
    SCOPED_TRACE(timeout ? "paced" : "unbounded");
    auto queue = make_server_send_queue();
    auto waiter = std::async(std::launch::async, [&]() -> std::string {
      try {
        queue->get_wait(timeout);
        return "returned";
      } catch (const QueueShutdown& signal) {
        // The prefix proves which handler ran; an exception of another type would be stored in the
        // future and rethrown by waiter.get().
        return std::string("signal: ") + signal.what();
      }
    });
    // Besides showing that the wait goes on, this gives the waiter time to enter get_wait. A
    // shutdown that came first would produce the already-shutdown error instead of the signal.
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
    queue->shutdown("disconnect requested");
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), "signal: disconnect requested");
  }
}

TEST(SendQueue, GetAllFollowsRetain) {
  auto queue = make_server_send_queue();
  queue->add(item("HEARTBEAT"));
  queue->add(item("printjob.status", 1));
  queue->add(item("other"));
  queue->add(item("list.printers", "old"));
  queue->add(item("list.printers", "new"));
  // Without an argument only the retained type comes back; true asks for all types in priority
  // order, and false for none.
  EXPECT_EQ(types(queue->get_all()), (std::vector<std::string>{"printjob.status"}));
  EXPECT_EQ(types(queue->get_all(true)),
            (std::vector<std::string>{"printjob.status", "other", "list.printers", "HEARTBEAT"}));
  EXPECT_EQ(queue->get_all(true)[2].payload, "new");
  EXPECT_TRUE(queue->get_all(false).empty());
  // Five items were added, but the two list.printers share one key and count once.
  EXPECT_EQ(queue->size(), 4u);  // nothing removed
}

TEST(PriorityQueue, QueueWideRetainAppliesWhenCallerGivesNone) {
  // The row for "a" ends in false and "b" has no row, yet both come back, because the queue-wide
  // true stands in for the missing argument. "b" lands in the default sub-queue of priority 2,
  // behind "a".
  PriorityQueue retaining({{"a", {1, SubQueueKind::Fifo, {nullptr, false}}}}, 2, true);
  retaining.add(item("a"));
  retaining.add(item("b"));
  EXPECT_EQ(types(retaining.get_all()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(retaining.get_all(false).empty());
}

TEST(PriorityQueue, StatsCountSpreadAndLength) {
  auto queue = make_server_send_queue();
  QueueStats empty = queue->stats();
  EXPECT_TRUE(empty.counts.empty());
  EXPECT_EQ(empty.spread, 0);
  // An empty queue reports length 0 even without a measuring function, whereas a filled one
  // reports no length below.
  EXPECT_EQ(empty.length, 0u);

  queue->add(item("printjob.status", "abc", 10.0));
  queue->add(item("printjob.status", "de", 12.5));
  queue->add(item("HEARTBEAT", Json::array(), 11.0));
  QueueStats stats = queue->stats();
  EXPECT_EQ(stats.counts,
            (std::vector<std::pair<std::string, std::size_t>>{{"printjob.status", 2}, {"HEARTBEAT", 1}}));
  // Newest minus oldest creation time, 12.5 - 10.0. The item added last has 11.0, so going by
  // arrival order would give 1.0.
  EXPECT_DOUBLE_EQ(stats.spread, 2.5);
  EXPECT_FALSE(stats.length.has_value());
  QueueStats measured = queue->stats([](const ServerMessagePayload& i) { return i.payload.dump().size(); });
  // The dumped payloads include their quotes: "abc" is 5 characters, "de" is 4 and [] is 2.
  EXPECT_EQ(measured.length, 5u + 4u + 2u);
  EXPECT_EQ(queue->stats(nullptr, std::nullopt).counts.size(), 1u);  // retained sub-queue only
}

TEST(PriorityQueue, ConstructionRefusesDuplicatePrioritiesAndTypes) {
  struct Case {
    const char* name;
    PriorityTable table;
    std::string message;
  };
  // The first row clashes with the default sub-queue, which has priority 2 when the constructor is
  // given only a table.
  const std::vector<Case> cases = {
      {"default's priority", {{"a", {2, SubQueueKind::Fifo, {}}}}, "queue with priority 2 already exists"},
      {"two rows one priority",
       {{"a", {3, SubQueueKind::Fifo, {}}}, {"b", {3, SubQueueKind::Fifo, {}}}},
       "queue with priority 3 already exists"},
      {"one type twice",
       {{"a", {3, SubQueueKind::Fifo, {}}}, {"a", {4, SubQueueKind::Fifo, {}}}},
       "msg a already defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text([&] { PriorityQueue q(c.table); }), c.message);
    EXPECT_THROW(PriorityQueue q(c.table), RuntimeError);
  }
}

TEST(SubQueues, EmptyGetIsAnIndexErrorAndLengthsCountItemsOrKeys) {
  FifoQueue fifo;
  UniqueKeyQueue keyed(get_msg);
  EXPECT_THROW(fifo.get(), IndexError);
  EXPECT_THROW(keyed.get(), IndexError);
  // The same three adds leave three items in the FIFO queue but one key in the keyed one; "b" then
  // makes the second key.
  for (int i = 0; i < 3; ++i) {
    fifo.add(item("a"));
    keyed.add(item("a"));
  }
  keyed.add(item("b"));
  EXPECT_EQ(fifo.size(), 3u);
  EXPECT_EQ(keyed.size(), 2u);
  // A sub-queue built without retain gives nothing unless the caller passes true.
  EXPECT_TRUE(fifo.get_all(std::nullopt).empty());
  EXPECT_EQ(fifo.get_all(true).size(), 3u);
  EXPECT_EQ(types(keyed.get_all(true)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(keyed.get_all().empty());
  EXPECT_EQ(UniqueKeyQueue(get_msg, true).get_all().size(), 0u);
}

}  // namespace
}  // namespace korvalith::client::transport
