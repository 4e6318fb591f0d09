#include "korvalith/client/transport/listener.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/transport/transport_fixture.hpp"
#include "korvalith/client/connection/definitions.hpp"
#include "korvalith/client/transport/frames.hpp"
#include "korvalith/util/clocks.hpp"
#include "support/log_capture.hpp"

namespace korvalith::client::transport {
namespace {

using connection::ClientEvents;
using connection::SocketError;
using korvalith::test::LogCapture;
using logs::Level;
using test::Harness;
using test::Pki;
using test::ScriptedPeer;

Bytes frame_bytes(const Json& type, const Json& payload) {
  Frame frame = frame_message(type, payload);
  Bytes out = frame.header;
  out.insert(out.end(), frame.body.begin(), frame.body.end());
  return out;
}

class Listener : public ::testing::Test {
 protected:
  Pki pki;
  Harness harness;
  LogCapture logs;
  ScriptedPeer server{pki.good};
  std::shared_ptr<net::TlsSocket> sock = server.connect(pki);
  std::shared_ptr<EventFlag> closed = std::make_shared<EventFlag>();
  std::vector<std::string> logged_bodies;
  std::mutex logged_mutex;
  std::thread thread;

  void start(double heartbeat_timeout = 10) {
    ProtocolLogFunction log = [this](std::string_view content, double, std::string_view direction) {
      std::lock_guard lock(logged_mutex);
      logged_bodies.push_back(std::string(direction) + " " + std::string(content));
    };
    thread = std::thread(listen, sock, closed, "l1", heartbeat_timeout,
                         harness.mailbox("listener-mailbox-for-client-l1"), log, 5.0, 1.0);
  }
  bool stopped(double timeout = 10) { return logs.wait_for("C-l1 listening thread stopped after", timeout); }
  SocketError socket_error(double timeout = 10) {
    auto message = harness.agent->wait_for(ClientEvents::SOCKET_ERROR, timeout);
    if (!message) throw std::runtime_error("no socket_error; logs:\n" + logs.dump());
    EXPECT_EQ(message->sender, "listener-mailbox-for-client-l1");
    return payload_as<SocketError>(message->payload);
  }
  void TearDown() override {
    closed->set();
    sock->close();
    server.release();
    if (thread.joinable()) thread.join();
  }
};

TEST_F(Listener, PostsServerMessagesAndDropsHeartbeats) {
  start();
  auto& peer = server.peer();
  // Three frames in one write, then one frame in single bytes.
  Bytes together = frame_bytes("HEARTBEAT", Json::array());
  for (const Bytes& more :
       {frame_bytes("first", {{"b", 1}, {"a", 2}}), frame_bytes("second", "caf\xc3\xa9")}) {
    together.insert(together.end(), more.begin(), more.end());
  }
  peer.write(together);
  Bytes split = frame_bytes("third", Json::array({1, 2, 3}));
  for (std::uint8_t b : split) {
    peer.write(std::span<const std::uint8_t>(&b, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto third = harness.agent->wait_for(connection::SERVER_MESSAGE, 10, 3);
  ASSERT_TRUE(third) << logs.dump();
  auto messages = harness.agent->messages(connection::SERVER_MESSAGE);
  ASSERT_EQ(messages.size(), 3u);
  const Json& first = payload_as<Json>(messages[0].payload);
  EXPECT_EQ(first.dump(), R"({"event":"first","payload":{"b":1,"a":2},"connection_id":"l1"})");
  EXPECT_EQ(payload_as<Json>(messages[1].payload)["payload"], "caf\xc3\xa9");
  EXPECT_EQ(payload_as<Json>(messages[2].payload)["payload"], Json::array({1, 2, 3}));
  EXPECT_TRUE(logs.contains("socket_listener", Level::debug, "socket received     33B 'HEARTBEAT'"));
  {
    std::lock_guard lock(logged_mutex);
    ASSERT_EQ(logged_bodies.size(), 4u);
    EXPECT_EQ(logged_bodies[0], R"(server->client {"type":"HEARTBEAT","payload":[]})");
  }
  EXPECT_EQ(harness.agent->count(ClientEvents::SOCKET_ERROR), 0u);
}

TEST_F(Listener, TypesThatAreNoTextAreLoggedInTheirPlainSpelling) {
  start();
  auto& peer = server.peer();
  struct Case {
    Json type;
    std::string shown;
  };
  const std::vector<Case> cases = {{nullptr, "None"}, {true, "True"}, {false, "False"}, {7, "7"}};
  for (const auto& c : cases) peer.write(frame_bytes(c.type, 1));
  ASSERT_TRUE(harness.agent->wait_for(connection::SERVER_MESSAGE, 10, cases.size())) << logs.dump();
  auto messages = harness.agent->messages(connection::SERVER_MESSAGE);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].shown);
    EXPECT_EQ(payload_as<Json>(messages[i].payload)["event"], cases[i].type);  // passed on as decoded
    EXPECT_TRUE(test::some_line_matches(logs, "socket received     #B '" + cases[i].shown + "'"))
        << logs.dump();
  }
}

// Many frames of many sizes in one write: every one arrives, whole and in order, however the
// reader's buffer was moved and grown under them.
TEST_F(Listener, ABurstOfManyFramesArrivesWholeAndInOrder) {
  start();
  constexpr int frames = 10000;
  Bytes burst;
  for (int i = 0; i < frames; ++i) {
    const Bytes frame =
        frame_bytes("burst", {{"n", i}, {"text", std::string(static_cast<std::size_t>(i * 37 % 700), 't')}});
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  server.peer().write(burst);
  ASSERT_TRUE(harness.agent->wait_for(connection::SERVER_MESSAGE, 60, frames)) << logs.dump();
  auto messages = harness.agent->messages(connection::SERVER_MESSAGE);
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    const Json& payload = payload_as<Json>(messages[static_cast<std::size_t>(i)].payload)["payload"];
    ASSERT_EQ(payload["n"], i);
    ASSERT_EQ(payload["text"].get<std::string>().size(), static_cast<std::size_t>(i * 37 % 700));
  }
  EXPECT_EQ(harness.agent->count(ClientEvents::SOCKET_ERROR), 0u);
}

TEST_F(Listener, LargeFrameAcrossManyReceives) {
  start();
  std::string big(300000, 'z');
  server.peer().write(frame_bytes("big", big));
  auto message = harness.agent->wait_for(connection::SERVER_MESSAGE, 10);
  ASSERT_TRUE(message);
  EXPECT_EQ(payload_as<Json>(message->payload)["payload"].get<std::string>().size(), big.size());
}

// What decoding these bytes as a body fails with.
std::string decode_error(const Bytes& body) {
  try {
    read_message(body);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<decoded>";
}

struct EndCase {
  const char* name;
  bool hello_first;  // a frame comes before the failure
  std::function<void(ScriptedPeer::Peer&)> act;
  std::string reason;
  int retry_interval;
};

TEST(ListenerEnds, PeerFailuresArePostedWithTheirRetryInterval) {
  const std::vector<EndCase> cases = {
      // The frame sent just before the close still arrives.
      {"peer closes", true, [](ScriptedPeer::Peer& p) { p.close(); }, "remote closed the connection", 1},
      {"peer resets", false, [](ScriptedPeer::Peer& p) { p.reset(); }, "remote reset the connection", 1},
      {"bad header", true, [](ScriptedPeer::Peer& p) { p.write(std::string("HTTP/1\r\n")); },
       "invalid header: HT\\r\\n", 1},
      {"silent server", false, [](ScriptedPeer::Peer&) {}, "server->client heartbeat timeout after 0.5s", 5},
      {"empty body", true, [](ScriptedPeer::Peer& p) { p.write(make_header(0)); }, decode_error({}), 1},
      {"body that is no JSON", true,
       [](ScriptedPeer::Peer& p) {
         Bytes frame = make_header(8);
         for (char c : std::string("not json")) frame.push_back(static_cast<std::uint8_t>(c));
         p.write(frame);
       },
       decode_error(Bytes{'n', 'o', 't', ' ', 'j', 's', 'o', 'n'}), 1},
      // Refused on its header alone: the body never comes, and the refusal does not wait for it.
      {"body over the bound", true, [](ScriptedPeer::Peer& p) { p.write(make_header(99'999'999)); },
       "invalid header: a body of 99999999 bytes is over the limit of 67108864", 1},
  };
  Pki pki;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness;
    LogCapture logs;
    ScriptedPeer server(pki.good);
    auto sock = server.connect(pki);
    auto closed = std::make_shared<EventFlag>();
    std::thread thread(listen, sock, closed, "l2", 0.5, harness.mailbox("listener-mailbox-for-client-l2"),
                       ProtocolLogFunction(noop_protocol_log_writer), 5.0, 1.0);
    auto& peer = server.peer();
    if (c.hello_first) peer.write(frame_bytes("hello", 1));
    c.act(peer);
    auto message = harness.agent->wait_for(ClientEvents::SOCKET_ERROR, 10);
    ASSERT_TRUE(message) << logs.dump();
    const auto& error = payload_as<SocketError>(message->payload);
    EXPECT_EQ(error.reason, c.reason);
    EXPECT_EQ(error.source, "listening thread");
    EXPECT_EQ(error.connection_id, "l2");
    EXPECT_EQ(error.retry_interval, c.retry_interval);
    thread.join();
    EXPECT_TRUE(logs.contains("socket_listener", Level::error, "C-l2 listening thread " + c.reason));
    const bool expected_end = c.retry_interval == 5 || c.reason.starts_with("remote");
    // Only unexpected errors carry a trace line of their own.
    EXPECT_EQ(logs.count(c.reason), expected_end ? 1u : 2u) << logs.dump();
    if (c.retry_interval == 5) {
      // The jitter samples are logged before the error that ends the thread.
      const auto lines = logs.lines("socket_listener");
      auto at = [&](const std::string& text) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
          if (lines[i].text.find(text) != std::string::npos) return static_cast<long>(i);
        }
        return -1L;
      };
      EXPECT_GE(at("socket recv() jitter: ["), 0);
      EXPECT_LT(at("socket recv() jitter: ["), at("C-l2 listening thread " + c.reason));
    }
    const std::string summary = logs.dump();
    const std::string messages = c.hello_first ? "2" : "1";
    EXPECT_EQ(harness.agent->count(connection::SERVER_MESSAGE), c.hello_first ? 1u : 0u);
    EXPECT_TRUE(
        test::some_line_matches(logs, "C-l2 listening thread stopped after #.#s " + messages + "msg #B"))
        << summary;
    sock->close();
  }
}

TEST_F(Listener, ClosingTheSocketWhileWaitingPostsNothing) {
  start();
  server.peer().write(frame_bytes("one", 1));
  ASSERT_TRUE(harness.agent->wait_for(connection::SERVER_MESSAGE, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // back in the readiness wait
  closed->set();
  sock->close();
  ASSERT_TRUE(stopped(5)) << logs.dump();
  EXPECT_TRUE(logs.contains("socket_listener", Level::debug, "C-l1 listening thread connection closed"));
  EXPECT_FALSE(logs.contains("socket_listener", Level::error, "listening thread"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(harness.agent->count(ClientEvents::SOCKET_ERROR), 0u);
}

TEST_F(Listener, FiveFramesThenAFailureCountSixMessages) {
  start();
  auto& peer = server.peer();
  for (int i = 0; i < 5; ++i) peer.write(frame_bytes("m", i));
  ASSERT_TRUE(harness.agent->wait_for(connection::SERVER_MESSAGE, 5, 5));
  peer.close();
  ASSERT_TRUE(stopped()) << logs.dump();
  EXPECT_TRUE(test::some_line_matches(logs, "C-l1 listening thread stopped after #.#s 6msg 120B"))
      << logs.dump();
}

TEST(SocketReaderJitter, SamplesLogAndReportEveryTwentieth) {
  Pki pki;
  ScriptedPeer server(pki.good);
  auto sock = server.connect(pki);
  LogCapture logs;
  SocketReader reader(sock, logs::logger("socket_listener"), 1000);
  EXPECT_EQ(sock->timeout(), 0.0);  // non-blocking from now on

  reader.select_start = monotonic() - 0.8;
  reader.check_heartbeat();
  EXPECT_EQ(reader.jitter_count, 1);
  EXPECT_NEAR(reader.jitter_history.at(0), 20.0, 0.05);
  EXPECT_TRUE(logs.contains("socket_listener", Level::info, "socket recv jitter #1 +0.2")) << logs.dump();
  EXPECT_TRUE(logs.contains("+20.0%")) << logs.dump();

  logs.clear();
  reader.select_start = monotonic() - 0.9;
  reader.check_heartbeat();
  EXPECT_FALSE(logs.contains("socket recv jitter"));  // +10 % stays quiet

  for (int i = 2; i < 20; ++i) {
    reader.select_start = monotonic() - 1.0;
    reader.check_heartbeat();
  }
  EXPECT_EQ(reader.jitter_count, 20);
  EXPECT_EQ(reader.jitter_history.size(), 20u);
  EXPECT_TRUE(logs.contains("socket_listener", Level::debug, "socket recv() jitter: mean "));
  const double first = reader.jitter_history[0];
  for (int i = 20; i < 40; ++i) {
    reader.select_start = monotonic() - 1.0;
    reader.check_heartbeat();
    if (i == 38) {
      EXPECT_EQ(reader.jitter_history.size(), 39u);
    }
  }
  EXPECT_EQ(reader.jitter_history.size(), 20u);  // the oldest twenty are kept
  EXPECT_EQ(reader.jitter_history[0], first);
  EXPECT_EQ(logs.count("socket recv() jitter: mean "), 2u);

  // A clock that went back takes no sample.
  reader.select_start = monotonic() + 10;
  reader.check_heartbeat();
  EXPECT_EQ(reader.jitter_count, 40);

  reader.heartbeat_timeout = 0.001;
  reader.last_recieve = monotonic() - 1;
  reader.select_start = monotonic() - 1;
  try {
    reader.check_heartbeat();
    ADD_FAILURE();
  } catch (const HeartbeatError& error) {
    EXPECT_STREQ(error.what(), "server->client heartbeat timeout after 0.001s");
    EXPECT_EQ(error.RETRY_INTERVAL, 5);
  }
  sock->close();
}

// Every chunk is a sign of life, but a frame must be complete within the heartbeat time-out of
// its header: a body trickled in without any gap that long still ends the read, also when the
// gaps are short enough for the reader to spin instead of sleeping.
TEST(SocketReaderTrickle, AFrameMustCompleteWithinTheTimeoutOfItsHeader) {
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    std::size_t text;    // characters of the message text
    microseconds chunk;  // gap between chunks of 6 bytes, always below the time-out
    bool read;
  };
  const std::vector<Case> cases = {
      {"complete in time", 10, microseconds(40000), true},
      {"trickled past the time-out", 40, microseconds(150000), false},
      {"trickled quickly past the time-out", 600000, microseconds(20), false},
  };
  Pki pki;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer server(pki.good);
    auto sock = server.connect(pki);
    LogCapture logs;
    SocketReader reader(sock, logs::logger("socket_listener"), 0.6, 0.1);
    auto& peer = server.peer();
    const std::string text(c.text, 's');
    const Bytes frame = frame_bytes("slow", text);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      for (std::size_t i = 0; i < frame.size() && !stop; i += 6) {
        peer.write(
            std::span<const std::uint8_t>(frame.data() + i, std::min<std::size_t>(6, frame.size() - i)));
        // A sleep this short would oversleep the reader's spin; wait on the clock instead.
        if (c.chunk < microseconds(1000)) {
          const auto until = std::chrono::steady_clock::now() + c.chunk;
          while (std::chrono::steady_clock::now() < until) {}
        } else {
          std::this_thread::sleep_for(c.chunk);
        }
      }
    });
    std::string outcome;
    try {
      Bytes header = reader(HEADER_SIZE);
      Bytes body = reader.read_body(read_frame_header(header));
      EXPECT_EQ(read_message(body).payload, text);
      outcome = "read";
    } catch (const HeartbeatError& error) {
      outcome = error.what();
    }
    stop = true;
    trickle.join();
    if (c.read) {
      EXPECT_EQ(outcome, "read") << logs.dump();
      EXPECT_FALSE(reader.frame_started);
      // Then silence ends the next read.
      EXPECT_THROW(reader(1), HeartbeatError);
    } else {
      EXPECT_EQ(outcome, "server->client heartbeat timeout after 0.6s") << logs.dump();
    }
    EXPECT_TRUE(logs.contains("socket_listener", Level::debug, "socket recv() jitter: [")) << logs.dump();
    sock->close();
  }
}

// A header announcing a body up to the bound is accepted, but only what arrives is buffered: the
// announced length alone reserves no more than the reader's bound.
TEST(SocketReaderBuffer, AnAnnouncedLengthReservesNoMoreThanTheBound) {
  Pki pki;
  ScriptedPeer server(pki.good);
  auto sock = server.connect(pki);
  LogCapture logs;
  SocketReader reader(sock, logs::logger("socket_listener"), 0.5, 0.1);
  Bytes start = make_header(MAX_FRAME_BODY);
  start.resize(start.size() + 5000, 'x');
  server.peer().write(start);
  const std::uint32_t length = read_frame_header(reader(HEADER_SIZE));
  EXPECT_EQ(length, MAX_FRAME_BODY);
  EXPECT_THROW(reader.read_body(length), HeartbeatError);
  EXPECT_EQ(reader.buffered(), 5000u);
  EXPECT_LE(reader.capacity(), SocketReader::MAX_RESERVE + 4 * SocketReader::RECV_SIZE);
  EXPECT_THROW(read_frame_header(make_header(MAX_FRAME_BODY + 1)), ValueError);
  sock->close();
}

TEST(JitterPercent, RoundsTheExactValueToTwoDecimalsTiesToEven) {
  struct Case {
    double value;
    double expected;
  };
  const std::vector<Case> cases = {
      {20.0, 20.0},  {19.999, 20.0},   {-3.254, -3.25}, {2.675, 2.67},  // 2.675 is held as 2.67499...
      {0.125, 0.12}, {0.375, 0.38},    {-0.125, -0.12}, {1.005, 1.0},   // 1.005 is held as 1.00499...
      {0.135, 0.14}, {-150.0, -150.0},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::round_decimal(c.value, 2), c.expected) << c.value;
}

TEST(CalculateJitterStats, MeanOfMagnitudesAndIntegerPercentiles) {
  JitterStats three = calculate_jitter_stats({-20, 10, 30});
  EXPECT_EQ(three.mean, 20);
  EXPECT_EQ(three.min, -20);
  EXPECT_EQ(three.max, 30);
  EXPECT_EQ(three.percentiles, (std::array<double, 2>{-20, 10}));
  EXPECT_EQ(three.text, "mean 20.0% in range [-20.0, +30.0]; 95 percentile [-20.0, +10.0]");

  struct Case {
    int n;
    double low;
    double high;
  };
  for (const Case& c : {Case{20, 1, 18}, Case{40, 2, 37}, Case{1, 0, 0}}) {
    SCOPED_TRACE(c.n);
    std::vector<double> history;
    for (int i = c.n - 1; i >= 0; --i) history.push_back(i);  // sorted by the function
    JitterStats stats = calculate_jitter_stats(history);
    EXPECT_EQ(stats.percentiles[0], c.low);
    EXPECT_EQ(stats.percentiles[1], c.high);
  }
  EXPECT_THROW(calculate_jitter_stats({}), AssertionError);
}

}  // namespace
}  // namespace korvalith::client::transport
