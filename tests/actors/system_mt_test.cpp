/*
 * Runs the actor system on real threads and checks message order, timers, logged failures,
 * stopping, and the pubsub and schedule agents. A typical test adds recorders, starts the system,
 * sends through channels or mailboxes and waits with a time limit for what the recorders have
 * seen. Hooks run on other threads than the test body, so shared values are atomic, guarded by a
 * mutex, or read once a later message shows that the hook has returned. Where something must not
 * arrive, the test sleeps a short while first, since an absence cannot be waited for.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "korvalith/actors/actors.hpp"
#include "korvalith/util/clocks.hpp"
#include "support/log_capture.hpp"
#include "support/recording_agent.hpp"

namespace {

using korvalith::Payload;
using korvalith::payload_as;
using korvalith::actors::ActorSystem;
using korvalith::actors::Message;
using korvalith::test::add_recorder;
using korvalith::test::LogCapture;
using korvalith::test::RecordingAgent;

// Counts the entries of /proc/self/task, where Linux lists one folder per thread of the process.
// The check for a leading dot leaves out "." and "..". The result is 0 when the folder cannot be
// opened.
std::size_t count_threads() {
  std::size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

// A joined thread may stay listed for a moment while the kernel reaps it.
std::size_t thread_count(std::size_t expected = 0) {
  // Polls every 2 ms for at most 2 seconds and returns the last count even if it never matched, so
  // a failing EXPECT_EQ shows the real number.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::size_t n = count_threads();
  while (n != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    n = count_threads();
  }
  return n;
}

// Fails on one event, so the framework has something to report.
class FailingAgent : public korvalith::actors::SimpleAgent {
 public:
  static constexpr const char* name = "failing";
  std::atomic<int> handled{0};
  // handled rises only when no exception leaves the hook. "fine" matches none of the conditions
  // and counts; "text" throws from payload_as when its payload is not a std::string.
  void receive(const std::string& event, const Payload& payload) override {
    if (event == "runtime") throw korvalith::RuntimeError("boom");
    if (event == "logic") throw std::logic_error("bad logic");
    // An int has no what(), so this covers the case in which the catcher knows neither type nor
    // text.
    if (event == "int") throw 42;
    if (event == "text") (void)payload_as<std::string>(payload);
    ++handled;
  }
};

// Order is checked within each sender and not between them, so the messages are first grouped by
// sender name. Five senders with 500 messages each make 2500: the talker and outside-0 to
// outside-3.
TEST(ActorSystem, MessagesOfEachSenderArriveInOrderWhileSendersRunConcurrently) {
  ActorSystem system;
  auto& sink = add_recorder(system, "sink");
  // One agent sends from its own thread too.
  add_recorder(system, "talker", {}, [](RecordingAgent& self) {
    auto channel = self.open("sink");
    // This 500 has to equal PER_SENDER below, because the talker's messages are checked against
    // the same count.
    for (int i = 0; i < 500; ++i) channel.send("n", i);
  });
  system.start();
  constexpr int SENDERS = 4;
  constexpr int PER_SENDER = 500;
  std::vector<std::thread> threads;
  for (int s = 0; s < SENDERS; ++s) {
    threads.emplace_back([&system, s] {
      // The second argument is the sender name that the sink records; distinct names keep the four
      // streams apart when they are grouped.
      auto channel = system.channel("sink", "outside-" + std::to_string(s));
      for (int i = 0; i < PER_SENDER; ++i) channel.send("n", i);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(sink.wait_for_count((SENDERS + 1) * PER_SENDER, 10.0));
  std::map<std::string, std::vector<int>> by_sender;
  for (auto& message : sink.messages()) by_sender[message.sender].push_back(payload_as<int>(message.payload));
  ASSERT_EQ(by_sender.size(), SENDERS + 1u);
  for (auto& [sender, values] : by_sender) {
    ASSERT_EQ(values.size(), static_cast<std::size_t>(PER_SENDER)) << sender;
    for (int i = 0; i < PER_SENDER; ++i) ASSERT_EQ(values[i], i) << sender;
  }
}

// Both messages are already waiting when start() is called, so an agent that took its messages
// before running before() would be caught.
TEST(ActorSystem, BeforeRunsFirstEvenForMessagesSentBeforeStart) {
  ActorSystem system;
  std::atomic<bool> before_seen_first{true};
  auto& agent = add_recorder(system, "a", [&](RecordingAgent& self, const Message&) {
    // The flag only ever goes from true to false, so one message handled too soon fails the test
    // whatever follows.
    if (!self.before_ran()) before_seen_first = false;
  });
  auto channel = system.channel("a");
  channel.send("early", 1);
  channel.send("early", 2);
  system.start();
  ASSERT_TRUE(agent.wait_for("early", 5.0, 2));
  EXPECT_TRUE(before_seen_first);
}

// Each delay is also the payload and the key in the map, so an arrival finds its own send time in
// whatever order the timers fire. The delays must therefore be distinct.
TEST(ActorSystem, DelayedMessageNeverArrivesBeforeItsDelay) {
  ActorSystem system;
  const std::vector<double> delays = {0.0, 0.001, 0.01, 0.02, 0.05, 0.1, 0.15};
  std::mutex mutex;
  std::map<double, std::pair<double, double>> sent_and_arrived;  // delay -> (sent, arrived)
  auto& agent = add_recorder(
      system, "timer",
      [&](RecordingAgent&, const Message& message) {
        double now = korvalith::monotonic();
        std::lock_guard lock(mutex);
        sent_and_arrived[payload_as<double>(message.payload)].second = now;
      },
      [&](RecordingAgent& self) {
        for (double delay : delays) {
          {
            std::lock_guard lock(mutex);
            // Noted before later() is called, so the measured span includes the call itself and
            // cannot come out shorter than the timer's own wait.
            sent_and_arrived[delay].first = korvalith::monotonic();
          }
          self.later("due", delay, delay);
        }
      });
  system.start();
  ASSERT_TRUE(agent.wait_for("due", 5.0, delays.size()));
  std::lock_guard lock(mutex);
  for (double delay : delays) {
    auto [sent, arrived] = sent_and_arrived[delay];
    // Only the lower bound is checked, because a busy machine may deliver late.
    EXPECT_GE(arrived - sent, delay) << "delay " << delay;
  }
  // Messages come back through the agent's own receive, as the agent itself.
  for (auto& message : agent.messages()) EXPECT_EQ(message.sender, "timer");
}

// Delays past what the timer can count (tens of thousands of years and more) mean never, not at once.
TEST(ActorSystem, DelayBeyondTheTimersRangeNeverArrivesEarly) {
  ActorSystem system;
  // In seconds: 1e12 is about 31,700 years, 1e300 is far beyond any 64-bit count, and infinity has
  // no count at all.
  const std::vector<double> delays = {1e12, 1e300, std::numeric_limits<double>::infinity()};
  auto& agent = add_recorder(system, "patient", {}, [&delays](RecordingAgent& self) {
    for (double delay : delays) self.later("far", delay, delay);
    // Set after the far ones, so its arrival shows that the timers work while those are pending. A
    // far delay that had wrapped round to a past time would have fired by then or within the short
    // sleep below.
    self.later("near", {}, 0.05);
  });
  system.start();
  ASSERT_TRUE(agent.wait_for("near"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(agent.count("far"), 0u);
}

// Takes every free descriptor under a lowered soft limit, for as long as it lives.
class DescriptorShortage {
 public:
  // With 10 descriptors counted and the default headroom the soft limit becomes 74, unless it was
  // lower already. The loop then opens /dev/null until the first failure. A low limit keeps the
  // number of opens small.
  explicit DescriptorShortage(rlim_t headroom = 64) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // Only the soft limit is changed. The hard limit stays as it was, so the destructor may raise
    // the soft one again without privileges.
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, open_descriptors() + headroom);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ~DescriptorShortage() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Tries one more open. EMFILE means that the process has reached its own limit, as opposed to a
  // missing file or a shortage in the whole system. The check on held_ demands that this object
  // took at least one descriptor.
  bool exhausted() const {
    return !held_.empty() && ::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0 && errno == EMFILE;
  }

 private:
  // The folder being read is open itself, so the count includes that descriptor. If it cannot be
  // opened, 1024 is assumed.
  static rlim_t open_descriptors() {
    rlim_t n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 1024;
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
  }
  rlimit saved_{};
  std::vector<int> held_;
};

// An agent's first timer once descriptors have run out: the loop made what timers need when
// the agent started, so the chain goes on while each tick's own work fails.
TEST(ActorSystem, TimersKeepGoingWhenDescriptorsRunOut) {
  constexpr int TICKS = 20;
  ActorSystem system;
  std::atomic<int> failed_opens{0};
  auto& ticker = add_recorder(system, "ticker", [&](RecordingAgent& self, const Message& message) {
    if (message.event != "tick") return;
    // Stands for work that needs a descriptor. It fails while the shortage lasts and is counted,
    // and the next timer is set all the same.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ++failed_opens;
    } else {
      ::close(fd);
    }
    const int n = payload_as<int>(message.payload);
    // Tick n sets tick n + 1, so the 1 sent below leads to ticks 1 to 20, and tick 20 sets no
    // more.
    if (n < TICKS) self.later("tick", n + 1, 0.002);
  });
  system.start();
  {
    DescriptorShortage shortage;
    ASSERT_TRUE(shortage.exhausted());
    LogCapture logs;
    system.channel("ticker").send("tick", 1);
    EXPECT_TRUE(ticker.wait_for("tick", 5.0, TICKS)) << logs.dump();
    // Equal to the number of ticks, which shows that the shortage held from the first tick to the
    // last.
    EXPECT_EQ(failed_opens.load(), TICKS);
  }
  // Descriptors back: the same agent's work succeeds again.
  system.channel("ticker").send("tick", TICKS);
  // The payload TICKS makes this tick the end of its chain: it opens the file, sets no timer and
  // leaves the failure count at 20.
  ASSERT_TRUE(ticker.wait_for("tick", 5.0, TICKS + 1));
  EXPECT_EQ(failed_opens.load(), TICKS);
}

// Each case sends an event that throws and then "fine" through the same channel. The log line
// shows that the failure was reported, and the counter shows that the agent went on to the next
// message.
TEST(ActorSystem, FailureInAHookIsLoggedWithItsTypeAndTheAgentGoesOn) {
  struct Case {
    std::string event;
    Payload payload;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"runtime", {}, "failing failed on 'runtime' from outside; RuntimeError: boom"},
      {"logic", {}, "logic_error: bad logic"},
      {"int", {}, "failed on 'int' from outside; unknown exception"},
      {"text", Payload(5), "AssertionError: payload is not std::string but int"},
  };
  LogCapture capture;
  ActorSystem system;
  auto& agent = system.spawn<FailingAgent>();
  system.start();
  auto channel = system.channel(FailingAgent::name);
  for (const auto& c : cases) {
    // Cleared for each case, so that a line from an earlier one cannot satisfy the wait.
    capture.clear();
    // Read before the sends. The failing event adds nothing and "fine" adds one, so a count that
    // was 2 must become 3.
    int handled_before = agent.handled;
    channel.send(c.event, c.payload);
    channel.send("fine");
    EXPECT_TRUE(capture.wait_for(c.logged)) << c.event << "\n" << capture.dump();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The log line can appear before "fine" has been handled, so the counter is polled too.
    while (agent.handled == handled_before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(agent.handled, handled_before + 1) << "agent stopped after " << c.event;
  }
  // The wrong payload names the type that was expected and the one given.
  EXPECT_TRUE(capture.contains("actors", korvalith::logs::Level::error,
                               "AssertionError: payload is not std::string but int"))
      << capture.dump();
}

// The message is sent before start() and has to wait while before() throws. Its arrival shows that
// a failed before() does not end the agent.
TEST(ActorSystem, FailureInBeforeIsLoggedAndMessagesStillArrive) {
  LogCapture capture;
  ActorSystem system;
  auto& agent =
      add_recorder(system, "fragile", {}, [](RecordingAgent&) { throw korvalith::TimeoutError("too slow"); });
  system.channel("fragile").send("after");
  system.start();
  EXPECT_TRUE(agent.wait_for("after"));
  EXPECT_TRUE(capture.wait_for("fragile before() failed; TimeoutError: too slow")) << capture.dump();
}

// An unknown name is refused when the channel is opened, not at the first send. In the test body
// the error reaches the caller; inside the opener's before() it ends up in the log.
TEST(ActorSystem, UnknownAgentNameFailsAtChannel) {
  LogCapture capture;
  ActorSystem system;
  auto& agent = add_recorder(system, "opener", {}, [](RecordingAgent& self) { self.open("nobody"); });
  system.start();
  try {
    system.channel("nobody");
    FAIL() << "no error";
  } catch (const korvalith::Error& error) {
    // Looks for the quoted name alone, so the wording around it may change.
    EXPECT_NE(std::string(error.what()).find("'nobody'"), std::string::npos) << error.what();
  }
  EXPECT_THROW(system.agent_ref("nobody"), korvalith::Error);
  // Inside an agent the failure leaves the hook and is logged; the agent keeps working.
  EXPECT_TRUE(capture.wait_for("no agent named 'nobody'")) << capture.dump();
  system.channel("opener").send("still-alive");
  EXPECT_TRUE(agent.wait_for("still-alive"));
}

// A literal is a char pointer, and if it were stored as one, payload_as<std::string> would throw.
// Both ways in are covered, send() and later().
TEST(ActorSystem, TextLiteralPayloadsArriveAsStdString) {
  ActorSystem system;
  auto& agent = add_recorder(system, "texts", [](RecordingAgent& self, const Message& message) {
    if (message.event == "bounce") self.later("delayed", "literal", 0.001);
  });
  system.start();
  system.channel("texts").send("direct", "literal");
  system.channel("texts").send("bounce");
  auto delayed = agent.wait_for("delayed");
  ASSERT_TRUE(delayed);
  EXPECT_EQ(payload_as<std::string>(delayed->payload), "literal");
  // "direct" was sent ahead of "bounce" by the same sender, so it has been recorded by now and
  // at(0) finds it.
  EXPECT_EQ(payload_as<std::string>(agent.messages("direct").at(0).payload), "literal");
}

// A handle made by its default constructor throws on send. This differs from a handle whose system
// has stopped, which drops the message without an error.
TEST(ActorSystem, HandlesThatWereNeverOpenedRefuseToSend) {
  EXPECT_THROW(korvalith::actors::Channel().send("x"), korvalith::RuntimeError);
  EXPECT_THROW(korvalith::actors::Mailbox().send("x"), korvalith::RuntimeError);
  ActorSystem system;
  EXPECT_THROW(system.get_mailbox(korvalith::actors::AgentRef(), "box"), korvalith::Error);
  // A mailbox can also be had for an agent by name, from outside the agents.
  auto& agent = add_recorder(system, "named");
  system.start();
  system.get_mailbox(system.agent_ref("named"), "outside-box").send("via-box");
  auto message = agent.wait_for("via-box");
  ASSERT_TRUE(message);
  // The sender is the mailbox's name, not the name of the agent that it delivers to.
  EXPECT_EQ(message->sender, "outside-box");
}

// A refused add must throw and not replace the agent that holds the name. The null agent is
// refused although the name "none" is free.
TEST(ActorSystem, AddingRejectsTakenAndEmptyNames) {
  ActorSystem system;
  add_recorder(system, "one");
  EXPECT_THROW(add_recorder(system, "one"), korvalith::Error);
  EXPECT_THROW(add_recorder(system, ""), korvalith::Error);
  EXPECT_THROW(system.add("none", nullptr), korvalith::Error);
}

// The system starts with no agents, so add() itself has to get the new agent running; no later
// start() would do it.
TEST(ActorSystem, AgentAddedAfterStartRunsBeforeAndReceives) {
  ActorSystem system;
  system.start();
  auto& late = add_recorder(system, "late");
  system.channel("late").send("hello");
  EXPECT_TRUE(late.wait_for("hello"));
  EXPECT_TRUE(late.before_ran());
}

// Two mailboxes with the same name are used by two threads. Order is checked among the 200 items
// of the first; "other" may land anywhere between them.
TEST(ActorSystem, MailboxDeliversFromAPlainThreadInOrderUnderItsName) {
  ActorSystem system;
  std::vector<korvalith::actors::Mailbox> boxes;
  auto& agent = add_recorder(system, "owner", {}, [&boxes](RecordingAgent& self) {
    // Filled on the agent's side, inside before(). The test body reads the vector only after
    // "sync" has arrived, so the two never use it at the same time.
    boxes.push_back(self.context().system_ref.get_mailbox(self.context().agent_ref, "box-1"));
    boxes.push_back(self.context().system_ref.get_mailbox(self.context().agent_ref, "box-1"));
  });
  system.start();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!agent.before_ran() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // before() has returned once a message sent now arrives.
  system.channel("owner").send("sync");
  ASSERT_TRUE(agent.wait_for("sync"));
  ASSERT_EQ(boxes.size(), 2u);
  // Takes the mailbox by value, so the thread does not depend on the vector.
  std::thread first([box = boxes[0]] {
    for (int i = 0; i < 200; ++i) box.send("item", i);
  });
  std::thread second([box = boxes[1]] { box.send("other", 0); });
  first.join();
  second.join();
  ASSERT_TRUE(agent.wait_for("item", 5.0, 200));
  ASSERT_TRUE(agent.wait_for("other"));
  auto items = agent.messages("item");
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(payload_as<int>(items[i].payload), i);
    EXPECT_EQ(items[i].sender, "box-1");
  }
}

// The timer of 0.3 seconds is still pending when stop() runs. The sleep of 400 ms afterwards lasts
// longer than that delay, so a timer that had survived would have been recorded.
TEST(ActorSystem, StopEndsThreadsDropsPendingTimersAndLaterSends) {
  // Counted before the system is built, so that the later figures are relative to whatever threads
  // the process already has.
  std::size_t threads_before = count_threads();
  auto system = std::make_unique<ActorSystem>();
  auto& agent =
      add_recorder(*system, "sleeper", {}, [](RecordingAgent& self) { self.later("too-late", {}, 0.3); });
  add_recorder(*system, "other");
  system->start();
  ASSERT_TRUE(system->running());
  auto channel = system->channel("sleeper");
  channel.send("ping");
  ASSERT_TRUE(agent.wait_for("ping"));
  // One thread for each of the two agents and none for the system itself.
  EXPECT_EQ(thread_count(threads_before + 2), threads_before + 2);
  system->stop();
  EXPECT_FALSE(system->running());
  EXPECT_EQ(thread_count(threads_before), threads_before);
  EXPECT_NO_THROW(channel.send("after-stop"));
  system->stop();  // a second stop changes nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(agent.count("too-late"), 0u);
  EXPECT_EQ(agent.count("after-stop"), 0u);
  // agent refers to an object owned by the system, so the counts above are taken before this line.
  // The channel is an object of its own and may still be used.
  system.reset();
  // A handle that outlives the system drops what is sent through it.
  EXPECT_NO_THROW(channel.send("after-destruction"));
}

// A hook cannot join the thread it runs on, so stop() returns there with that thread still alive.
// The threads are counted only after the second stop(), which comes from the test's own thread.
TEST(ActorSystem, StopFromInsideAnAgentStopsEveryLoopWithoutDeadlock) {
  std::size_t threads_before = count_threads();
  auto system = std::make_unique<ActorSystem>();
  auto& quitter = add_recorder(*system, "quitter", [](RecordingAgent& self, const Message& message) {
    if (message.event == "quit") self.context().system_ref.stop();
  });
  auto& bystander = add_recorder(*system, "bystander");
  system->start();
  system->channel("quitter").send("quit");
  ASSERT_TRUE(quitter.wait_for("quit"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (system->running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(system->running());
  system->channel("bystander").send("ignored");
  // Gives a message that was wrongly delivered time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(bystander.count("ignored"), 0u);
  system->stop();  // joins every thread, the quitter's too
  EXPECT_EQ(thread_count(threads_before), threads_before);
  system.reset();
}

// An agent that adds agents while another thread stops the system: stop() must join it, and the
// add either starts its agent or fails, never waits for the stop that waits for it.
TEST(ActorSystem, StopWhileAnAgentAddsAgentsNeverHangs) {
  std::size_t threads_before = count_threads();
  // Whether the add and the stop collide is a matter of timing, so the race is run 200 times. The
  // stop begins once 1 + round % 4 children were added, for example 3 in round 6, which shifts the
  // moment of the collision.
  for (int round = 0; round < 200; ++round) {
    auto system = std::make_unique<ActorSystem>();
    std::atomic<int> added{0};
    add_recorder(*system, "spawner", [&added](RecordingAgent& self, const Message&) {
      // Has no upper bound: the loop ends when add() throws because the system has stopped.
      for (int i = 0;; ++i) {
        try {
          self.context().system_ref.add("child-" + std::to_string(i), std::make_unique<RecordingAgent>());
        } catch (const korvalith::RuntimeError&) {
          return;  // stopped
        }
        ++added;
      }
    });
    system->start();
    system->channel("spawner").send("go");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (added < 1 + round % 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::atomic<bool> stopped{false};
    // stop() runs on a thread of its own so that the test can time it; a hang would otherwise
    // block the test body as well.
    std::thread stopper([&] {
      system->stop();
      stopped = true;
    });
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stopped && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!stopped) {
      ADD_FAILURE() << "stop() hung in round " << round << " after " << added << " agents were added";
      // _Exit() need not flush open streams, so the failure text is pushed out first.
      std::fflush(nullptr);
      std::_Exit(1);  // the hung threads cannot be joined
    }
    stopper.join();
    system.reset();
  }
  EXPECT_EQ(thread_count(threads_before), threads_before);
}

// The second argument of channel() sets the sender, and pubsub subscribes whoever sent the
// request. The test can therefore subscribe a, b and c without any code in their hooks, and can
// also pose as "ghost", which does not exist.
TEST(PubSubAgent, PublishFansOutToEverySubscriberOfTheTopicOnce) {
  LogCapture capture;
  ActorSystem system;
  system.spawn<korvalith::actors::PubSubAgent>();
  auto& a = add_recorder(system, "a");
  auto& b = add_recorder(system, "b");
  auto& c = add_recorder(system, "c");
  system.start();
  system.channel("pubsub", "a").send("subscribe", std::string("topic"));
  system.channel("pubsub", "a").send("subscribe", std::string("topic"));  // asked twice, delivered once
  system.channel("pubsub", "b").send("subscribe", std::string("topic"));
  system.channel("pubsub", "c").send("subscribe", std::string("elsewhere"));
  system.channel("pubsub", "ghost").send("subscribe", std::string("topic"));  // not an agent: logged
  system.channel("pubsub").send("publish", korvalith::actors::Publish{"topic", 42});
  system.channel("pubsub").send("publish", korvalith::actors::Publish{"nobody-listens", 1});
  system.channel("pubsub").send("publish", korvalith::actors::Publish{"elsewhere", std::string("x")});
  ASSERT_TRUE(c.wait_for("elsewhere"));
  ASSERT_TRUE(a.wait_for("topic"));
  ASSERT_TRUE(b.wait_for("topic"));
  EXPECT_TRUE(capture.wait_for("no agent named 'ghost'")) << capture.dump();
  // A second copy would come after the first, which is already here, so it is given 50 ms to
  // arrive before the counts are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto* agent : {&a, &b}) {
    auto got = agent->messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event, "topic");
    EXPECT_EQ(payload_as<int>(got[0].payload), 42);
    EXPECT_EQ(got[0].sender, "pubsub");
  }
  // The one message is from "elsewhere"; a second would mean that c had been sent a topic it did
  // not ask for.
  EXPECT_EQ(c.messages().size(), 1u);
}

// A publication and a direct message of one sender reach a subscriber in the order sent, as
// two direct messages do: the publication does not wait for a thread of its own on the way.
TEST(PubSubAgent, PublicationsKeepTheirPlaceAmongTheSendersDirectMessages) {
  ActorSystem system;
  system.spawn<korvalith::actors::PubSubAgent>();
  auto& subscriber = add_recorder(system, "subscriber", {}, [](RecordingAgent& self) {
    self.open("pubsub").send("subscribe", std::string("news"));
  });
  constexpr int ROUNDS = 300;
  add_recorder(system, "sender", [](RecordingAgent& self, const Message& message) {
    if (message.event != "go") return;
    auto pubsub = self.open("pubsub");
    auto direct = self.open("subscriber");
    for (int i = 0; i < ROUNDS; ++i) {
      pubsub.send("publish", korvalith::actors::Publish{"news", i});
      direct.send("direct", i);
    }
  });
  system.start();
  // The subscription is in place once a publication on it arrives.
  std::size_t probes = 0;
  // Publishes until one copy arrives, at most 500 times with 2 ms between, which is about a
  // second. The payload -1 keeps these probes apart from the rounds, which start at 0.
  for (; probes < 500 && subscriber.count("news") == 0; ++probes) {
    system.channel("pubsub").send("publish", korvalith::actors::Publish{"news", -1});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(subscriber.wait_for("news"));
  // Every probe that will arrive has been published: wait for one more behind them.
  system.channel("pubsub").send("publish", korvalith::actors::Publish{"news", -2});
  ASSERT_TRUE(subscriber.wait_for(
      [](const Message& m) { return m.event == "news" && payload_as<int>(m.payload) == -2; }));
  // Removes the probes, so that the first round begins at index 0.
  subscriber.clear();
  system.channel("sender").send("go");
  // The direct message is the last one of its round, so when the 300th is here all publications
  // must have arrived before it: 600 messages in all.
  ASSERT_TRUE(subscriber.wait_for("direct", 10, ROUNDS));
  const auto got = subscriber.messages();
  ASSERT_EQ(got.size(), 2u * ROUNDS);
  // Round i takes the places 2 * i and 2 * i + 1; round 3 has its publication at 6 and its direct
  // message at 7.
  for (int i = 0; i < ROUNDS; ++i) {
    EXPECT_EQ(got[2 * i].event, "news") << i;
    EXPECT_EQ(payload_as<int>(got[2 * i].payload), i);
    EXPECT_EQ(got[2 * i + 1].event, "direct") << i;
  }
}

// Sends a subscription and a publication with wrong payloads, then a proper pair. The delivery of
// "t" shows that pubsub survived both failures.
TEST(PubSubAgent, WrongPayloadIsReportedAndPubSubKeepsWorking) {
  LogCapture capture;
  ActorSystem system;
  system.spawn<korvalith::actors::PubSubAgent>();
  auto& a = add_recorder(system, "a");
  system.start();
  system.channel("pubsub", "a").send("subscribe", 17);
  system.channel("pubsub").send("publish", std::string("not a Publish"));
  system.channel("pubsub", "a").send("subscribe", std::string("t"));
  system.channel("pubsub").send("publish", korvalith::actors::Publish{"t", {}});
  EXPECT_TRUE(a.wait_for("t"));
  // No wait is needed: for each sender name the bad message went ahead of the good one, so both
  // failures were dealt with before "t" could be delivered.
  EXPECT_TRUE(capture.contains("AssertionError: payload is not std::string but int")) << capture.dump();
  EXPECT_TRUE(capture.contains("AssertionError: payload is not korvalith::actors::Publish but std::string"))
      << capture.dump();
}

TEST(ScheduleAgent, DeliversBackToTheRequesterAfterTheDelay) {
  using korvalith::actors::ScheduleAgent;
  ActorSystem system;
  system.spawn<ScheduleAgent>();
  std::atomic<double> requested_at{0.0};
  std::atomic<double> arrived_at{0.0};
  auto& agent = add_recorder(system, "requester", [&](RecordingAgent& self, const Message& message) {
    if (message.event == "go") {
      // Taken before the request leaves, so the way to the schedule agent and back can only
      // lengthen the measured time.
      requested_at = korvalith::monotonic();
      // The request names no receiver. The schedule agent answers whoever sent it, which is why
      // the bystander must stay empty.
      self.open(ScheduleAgent::name).send(ScheduleAgent::schedule(0.05, "tick", std::string("id-1")));
    } else if (message.event == "tick") {
      arrived_at = korvalith::monotonic();
    }
  });
  auto& bystander = add_recorder(system, "bystander");
  system.start();
  system.channel("requester").send("go");
  auto tick = agent.wait_for("tick");
  ASSERT_TRUE(tick);
  EXPECT_EQ(payload_as<std::string>(tick->payload), "id-1");
  EXPECT_EQ(tick->sender, ScheduleAgent::name);
  EXPECT_GE(arrived_at - requested_at, 0.05);
  EXPECT_EQ(bystander.messages().size(), 0u);
}

// The creator is replaced before the system is built, so the framework asks the new one for its
// loggers. The prefix "replaced." in the captured line proves that the failure was logged through
// it.
TEST(ActorsLogging, ReplacedLoggerCreatorReceivesTheFrameworkLoggers) {
  LogCapture capture;
  std::atomic<int> asked{0};
  korvalith::actors::replace_logger_creator([&asked](const std::string& name) {
    ++asked;
    return korvalith::logs::logger("replaced." + name);
  });
  {
    ActorSystem system;
    system.spawn<FailingAgent>();
    system.start();
    system.channel(FailingAgent::name).send("runtime");
    EXPECT_TRUE(capture.wait_for([](const korvalith::test::LogLine& line) {
      return line.logger == "replaced.actors" && line.text.find("RuntimeError: boom") != std::string::npos;
    })) << capture.dump();
  }
  // The creator outlasts this test, and the one above refers to the local asked, so it must be put
  // back before the test returns. The inner scope has destroyed the system by now.
  korvalith::actors::replace_logger_creator(
      [](const std::string& name) { return korvalith::logs::logger(name); });
  EXPECT_GT(asked, 0);
}

}  // namespace
