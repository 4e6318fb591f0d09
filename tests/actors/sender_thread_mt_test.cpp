// A message to an idle agent is run by the sender's thread; these guard what must hold all the
// same: one message at a time, the order of each sender, failures logged, stop() waiting.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "korvalith/actors/actors.hpp"
#include "support/log_capture.hpp"
#include "support/recording_agent.hpp"

namespace {

using korvalith::Payload;
using korvalith::payload_as;
using korvalith::actors::ActorSystem;
using korvalith::actors::Mailbox;
using korvalith::actors::Message;
using korvalith::test::add_recorder;
using korvalith::test::LogCapture;
using korvalith::test::RecordingAgent;

Mailbox mailbox_of(ActorSystem& system, const std::string& agent, const std::string& name) {
  return system.get_mailbox(system.agent_ref(agent), name);
}

void spin_for(std::chrono::microseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {}
}

// Senders on plain threads and an agent race a sink that is now idle, now busy, so that some
// messages are run by their sender and others wait for whoever runs the sink: each sender's
// messages still arrive in the order sent, one at a time.
TEST(SenderThread, EachSendersOrderHoldsWhoeverRunsTheHandler) {
  ActorSystem system;
  std::thread::id sink_thread;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> run_by_sender{0};
  std::atomic<int> run_by_sink{0};
  auto& sink = add_recorder(
      system, "sink",
      [&](RecordingAgent&, const Message& message) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        if (std::this_thread::get_id() == sink_thread) {
          ++run_by_sink;
        } else {
          ++run_by_sender;
        }
        if (message.sender == "busy") spin_for(std::chrono::microseconds(20));
        inside.fetch_sub(1);
      },
      [&](RecordingAgent&) { sink_thread = std::this_thread::get_id(); });
  constexpr int PER_SENDER = 3000;
  add_recorder(system, "talker", [](RecordingAgent& self, const Message& message) {
    if (message.event != "go") return;
    auto channel = self.open("sink");
    for (int i = 0; i < PER_SENDER; ++i) channel.send("n", i);
  });
  system.start();
  system.channel("sink").send("sync");
  ASSERT_TRUE(sink.wait_for("sync"));
  sink.clear();

  std::vector<std::thread> threads;
  threads.emplace_back([box = mailbox_of(system, "sink", "busy")] {
    for (int i = 0; i < PER_SENDER; ++i) {
      box.send("n", i);
      if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  for (int s = 0; s < 3; ++s) {
    threads.emplace_back([box = mailbox_of(system, "sink", "box-" + std::to_string(s)), s] {
      for (int i = 0; i < PER_SENDER; ++i) {
        box.send("n", i);
        if ((i + s) % 5 == 0) std::this_thread::yield();
      }
    });
  }
  system.channel("talker").send("go");
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(sink.wait_for_count(5 * PER_SENDER, 30.0));

  std::map<std::string, std::vector<int>> by_sender;
  for (auto& message : sink.messages()) by_sender[message.sender].push_back(payload_as<int>(message.payload));
  ASSERT_EQ(by_sender.size(), 5u);
  for (auto& [sender, values] : by_sender) {
    ASSERT_EQ(values.size(), static_cast<std::size_t>(PER_SENDER)) << sender;
    for (int i = 0; i < PER_SENDER; ++i) ASSERT_EQ(values[i], i) << sender;
  }
  EXPECT_FALSE(overlapped) << "two threads ran the sink's handler at once";
  // Both ways were taken, or the order above proves nothing.
  EXPECT_GT(run_by_sender.load(), 0);
  EXPECT_GT(run_by_sink.load(), 0);
}

// A handler run by a sender's thread answers the agent that thread is running already, directly
// or through pubsub: the answer waits for its turn behind the running handler, on the same thread,
// instead of running inside it or waiting for a lock that thread holds.
TEST(SenderThread, AnswerToTheAgentThisThreadRunsWaitsItsTurn) {
  struct Case {
    const char* name;
    bool through_pubsub;
  };
  for (const Case& c : {Case{"direct", false}, Case{"pubsub", true}}) {
    SCOPED_TRACE(c.name);
    ActorSystem system;
    system.spawn<korvalith::actors::PubSubAgent>();
    std::atomic<bool> asking{false};
    std::atomic<bool> answer_inside_question{false};
    std::thread::id asker_thread;
    std::thread::id answerer_thread;
    auto& asker = add_recorder(
        system, "asker",
        [&](RecordingAgent& self, const Message& message) {
          if (message.event == "ask") {
            asker_thread = std::this_thread::get_id();
            asking = true;
            self.open("answerer").send("question");
            asking = false;
          } else if (message.event == "answer") {
            if (asking) answer_inside_question = true;
          }
        },
        [](RecordingAgent& self) { self.open("pubsub").send("subscribe", std::string("answer")); });
    auto& answerer = add_recorder(system, "answerer", [&](RecordingAgent& self, const Message& message) {
      if (message.event != "question") return;
      answerer_thread = std::this_thread::get_id();
      if (c.through_pubsub) {
        self.open("pubsub").send("publish", korvalith::actors::Publish{"answer", 1});
      } else {
        self.open("asker").send("answer", 1);
      }
    });
    system.start();
    system.channel("asker").send("sync");
    system.channel("answerer").send("sync");
    ASSERT_TRUE(asker.wait_for("sync"));
    ASSERT_TRUE(answerer.wait_for("sync"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // both idle again

    std::thread sender([box = mailbox_of(system, "asker", "box")] { box.send("ask"); });
    sender.join();
    ASSERT_TRUE(asker.wait_for("answer"));
    const auto got = asker.messages();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].event, "ask");
    EXPECT_EQ(got[2].event, "answer");
    EXPECT_FALSE(answer_inside_question) << "the answer ran inside the question's handler";
    // The asker's hook ran the idle answerer itself.
    EXPECT_EQ(answerer_thread, asker_thread);
  }
}

// A delayed message fires on the agent's own thread while senders run the agent on theirs: the
// two never run the agent's handler at once, and both kinds arrive.
TEST(SenderThread, TimersNeverOverlapAHandlerRunBySender) {
  ActorSystem system;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  constexpr int TICKS = 200;
  constexpr int PER_SENDER = 2000;
  auto& agent = add_recorder(system, "ticking", [&](RecordingAgent& self, const Message& message) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    spin_for(std::chrono::microseconds(5));
    if (message.event == "tick" && payload_as<int>(message.payload) < TICKS)
      self.later("tick", payload_as<int>(message.payload) + 1, 0.0002);
    inside.fetch_sub(1);
  });
  system.start();
  system.channel("ticking").send("tick", 0);
  std::vector<std::thread> threads;
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([box = mailbox_of(system, "ticking", "box-" + std::to_string(s))] {
      for (int i = 0; i < PER_SENDER; ++i) {
        box.send("n", i);
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(agent.wait_for(
      [](const Message& m) { return m.event == "tick" && payload_as<int>(m.payload) == TICKS; }, 30.0));
  ASSERT_TRUE(agent.wait_for_count(TICKS + 1 + 2 * PER_SENDER, 30.0));
  EXPECT_FALSE(overlapped) << "a timer ran the handler while a sender ran it";
}

class FailingAgent : public korvalith::actors::SimpleAgent {
 public:
  static constexpr const char* name = "failing";
  std::atomic<int> handled{0};
  void receive(const std::string& event, const Payload&) override {
    if (event == "runtime") throw korvalith::RuntimeError("boom");
    ++handled;
  }
};

TEST(SenderThread, FailureOfAHandlerRunBySenderIsLoggedAndTheAgentGoesOn) {
  LogCapture capture;
  ActorSystem system;
  auto& agent = system.spawn<FailingAgent>();
  system.start();
  auto box = mailbox_of(system, FailingAgent::name, "box");
  std::thread sender([&box] {
    box.send("runtime");
    box.send("fine");
  });
  sender.join();
  EXPECT_TRUE(capture.wait_for("failing failed on 'runtime' from box; RuntimeError: boom")) << capture.dump();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (agent.handled == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(agent.handled, 1);
}

// Two agents that answer each other for ever, set off from a plain thread: the sender runs a few
// turns and hands the rest to the agents' threads; the stack does not grow with the rally.
TEST(SenderThread, RallyStartedByASenderNeitherRecursesNorKeepsTheSender) {
  ActorSystem system;
  constexpr int RALLY = 20000;
  std::atomic<int> hits{0};
  auto bounce = [&hits](const std::string& other) {
    return [&hits, other](RecordingAgent& self, const Message& message) {
      if (message.event != "ball") return;
      const int n = payload_as<int>(message.payload);
      ++hits;
      if (n < RALLY) self.open(other).send("ball", n + 1);
    };
  };
  add_recorder(system, "left", bounce("right"));
  add_recorder(system, "right", bounce("left"));
  system.start();
  auto box = mailbox_of(system, "left", "serve");
  int hits_when_sender_returned = 0;
  std::thread sender([&] {
    box.send("ball", 0);
    hits_when_sender_returned = hits.load();
  });
  sender.join();
  EXPECT_LT(hits_when_sender_returned, RALLY / 2);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (hits < RALLY + 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(hits.load(), RALLY + 1);
}

// stop() returns only once a handler running on a sender's thread has returned, so nothing runs
// an agent after stop() (the system's destructor frees the agents next).
TEST(SenderThread, StopWaitsForAHandlerRunningOnASendersThread) {
  auto system = std::make_unique<ActorSystem>();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto& slow = add_recorder(*system, "slow", [&](RecordingAgent&, const Message& message) {
    if (message.event != "slow") return;
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  });
  system->start();
  system->channel("slow").send("sync");
  ASSERT_TRUE(slow.wait_for("sync"));
  auto box = mailbox_of(*system, "slow", "box");
  std::thread sender([&box] { box.send("slow"); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!started && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(started);
  system->stop();
  EXPECT_TRUE(finished);
  sender.join();
  system.reset();
}

// A handler run by a sender's thread may stop the system: it returns without waiting, as on the
// agent's own thread.
TEST(SenderThread, StopFromAHandlerRunBySenderDoesNotWaitForItself) {
  auto system = std::make_unique<ActorSystem>();
  std::atomic<bool> returned{false};
  add_recorder(*system, "quitter", [&](RecordingAgent& self, const Message& message) {
    if (message.event != "quit") return;
    self.context().system_ref.stop();
    returned = true;
  });
  system->start();
  auto box = mailbox_of(*system, "quitter", "box");
  std::thread sender([&box] { box.send("quit"); });
  sender.join();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!returned && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(returned);
  EXPECT_FALSE(system->running());
  system.reset();
}

}  // namespace
