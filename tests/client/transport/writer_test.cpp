#include "korvalith/client/transport/writer.hpp"

#include <sys/socket.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/printf.h>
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

// Protocol-log calls, recorded.
struct RecordedLog {
  struct Entry {
    std::string content;
    std::string direction;
  };
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Entry>> entries = std::make_shared<std::vector<Entry>>();
  ProtocolLogFunction function() const {
    return [mutex = mutex, entries = entries](std::string_view content, double, std::string_view direction) {
      std::lock_guard lock(*mutex);
      entries->push_back({std::string(content), std::string(direction)});
    };
  }
  std::vector<Entry> copy() const {
    std::lock_guard lock(*mutex);
    return *entries;
  }
};

template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const SocketClosedError& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("other error: ") + error.what();
  }
  return "<no error>";
}

DecodedMessage read_frame(ScriptedPeer::Peer& peer) {
  Bytes header = peer.read_exact(HEADER_SIZE);
  if (header.size() != HEADER_SIZE) throw std::runtime_error("stream ended");
  Bytes body = peer.read_exact(read_header(header), 10);
  return read_message(body);
}

// A connection to a scripted peer with a send queue, and the thread that writes to it.
class WriterConnection : public ::testing::Test {
 protected:
  Pki pki;
  Harness harness;
  ScriptedPeer server{pki.good};
  std::shared_ptr<net::TlsSocket> sock = server.connect(pki);
  std::shared_ptr<EventFlag> closed = std::make_shared<EventFlag>();
  std::shared_ptr<PriorityQueue> queue = make_server_send_queue();
  RecordedLog protocol_log;
  std::thread thread;

  void TearDown() override {
    closed->set();
    sock->close();
    if (!queue->is_shutdown()) queue->shutdown("test over");
    if (thread.joinable()) thread.join();
  }
};

class Writer : public WriterConnection {
 protected:
  LogCapture logs;
  double heartbeat_timeout = 10;

  void start() {
    thread = std::thread(writer, sock, closed, queue, "w1", heartbeat_timeout,
                         harness.mailbox("sender-mailbox-for-client-w1"), protocol_log.function(), 10.0);
  }
  bool stopped(double timeout = 10) { return logs.wait_for("C-w1 writing thread stopped after", timeout); }
};

TEST_F(Writer, SendsByPriorityDiscardsStaleAndEndsOnShutdown) {
  queue->add(ServerMessagePayload("HEARTBEAT", Json::array()));
  queue->add(ServerMessagePayload("HEARTBEAT", Json::array()));
  queue->add(ServerMessagePayload("HEARTBEAT", Json::array()));
  queue->add(ServerMessagePayload("list.printers", {{"printers", Json::array()}}));
  queue->add(
      ServerMessagePayload("printjob.status", {{"id", 1}, {"status", "done"}, {"message", "caf\xc3\xa9"}}));
  start();
  auto& peer = server.peer();
  std::vector<std::string> types;
  for (int i = 0; i < 3; ++i) types.push_back(read_frame(peer).type);
  EXPECT_EQ(types, (std::vector<std::string>{"printjob.status", "list.printers", "HEARTBEAT"}));

  // A shutdown between two messages would end the thread without its summary: wait first.
  ASSERT_TRUE(logs.wait_for("socket written      41B 'HEARTBEAT'"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  queue->shutdown("disconnect requested");
  ASSERT_TRUE(stopped()) << logs.dump();
  thread.join();
  EXPECT_TRUE(logs.contains("socket_writer", Level::info, "C-w1 write queue shutdown: disconnect requested"));
  EXPECT_EQ(logs.count("socket stale msg        'HEARTBEAT' "), 2u);
  EXPECT_TRUE(test::some_line_matches(logs, "socket stale msg        'HEARTBEAT' #ms old")) << logs.dump();
  EXPECT_TRUE(logs.contains("socket_writer", Level::warning, "C-w1 discarded 2 messages, HEARTBEATx2"));
  EXPECT_TRUE(logs.contains("socket_writer", Level::debug, "C-w1 writing thread started"));
  const std::size_t status_bytes =
      8 +
      std::string(R"({"type":"printjob.status","payload":{"id":1,"status":"done","message":"caf\u00e9"}})")
          .size();
  EXPECT_TRUE(logs.contains("socket sending " + fmt::sprintf("%7d", status_bytes) + "B 'printjob.status' "));
  EXPECT_TRUE(logs.wait_for([&](const korvalith::test::LogLine& line) {
    return test::matches(line.text, "socket written      41B 'HEARTBEAT' TTW #ms TTS #ms; (41, [(41, #)])");
  })) << logs.dump();
  EXPECT_TRUE(test::some_line_matches(logs, "C-w1 writing thread stopped after #.#s 3msg #B"));
  // Bodies only, in order, as sent.
  auto entries = protocol_log.copy();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].content, R"({"type":"HEARTBEAT","payload":[]})");
  EXPECT_EQ(entries[2].direction, "client->server");
  EXPECT_EQ(harness.agent->count(ClientEvents::SOCKET_ERROR), 0u);
}

TEST_F(Writer, NothingSentGivesAZeroSummaryAndNoDiscardLine) {
  start();
  ASSERT_TRUE(logs.wait_for("C-w1 writing thread started"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // waiting in the queue by now
  queue->shutdown("bye");
  ASSERT_TRUE(stopped());
  EXPECT_TRUE(test::some_line_matches(logs, "C-w1 writing thread stopped after #.#s 0msg 0B"));
  EXPECT_FALSE(logs.contains("discarded"));
}

// The limit itself is no delay: a message warned about waited past 200 ms, to the whole
// millisecond the writer measures (rounded up).
TEST(WriteDelay, WarnsPastTwoHundredMillisecondsNotAtThem) {
  const std::pair<std::int64_t, bool> cases[] = {
      {0, false}, {199, false}, {200, false}, {201, true}, {5000, true}};
  for (const auto& [waited_ms, warned] : cases)
    EXPECT_EQ(write_delayed(waited_ms), warned) << waited_ms << "ms";
}

TEST_F(Writer, WarnsAboutMessagesThatWaitedOver200ms) {
  const double now = monotonic();
  queue->add(ServerMessagePayload("old.one", Json::object(), now - 0.35));
  queue->add(ServerMessagePayload("fresh.one", Json::object()));
  start();
  auto& peer = server.peer();
  read_frame(peer);
  read_frame(peer);
  ASSERT_TRUE(logs.wait_for("'fresh.one' TTW"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  queue->shutdown("done");
  ASSERT_TRUE(stopped());
  EXPECT_TRUE(test::some_line_matches(logs, "socket write delayed    'old.one' 3#ms")) << logs.dump();
  EXPECT_FALSE(logs.contains("socket write delayed    'fresh.one'"));
}

TEST_F(Writer, LargeFrameArrivesWhole) {
  std::string big(512 * 1024, 'x');  // many TLS records
  queue->add(ServerMessagePayload("big", big));
  start();
  DecodedMessage got = read_frame(server.peer());
  EXPECT_EQ(got.payload.get<std::string>().size(), big.size());
  // The "socket written" line accounts for every byte of the frame, call by call.
  const std::size_t frame_size = HEADER_SIZE + got.data.size();
  ASSERT_TRUE(logs.wait_for("'big' TTW")) << logs.dump();
  std::string line;
  for (const auto& l : logs.lines("socket_writer")) {
    if (l.text.find("'big' TTW") != std::string::npos) line = l.text;
  }
  const std::string head = "; (" + std::to_string(frame_size) + ", [";
  const auto at = line.find(head);
  ASSERT_NE(at, std::string::npos) << line;
  std::size_t sum = 0;
  std::size_t calls = 0;
  for (std::size_t p = line.find('(', at + head.size() - 1); p != std::string::npos;
       p = line.find('(', p + 1)) {
    sum += std::stoul(line.substr(p + 1));
    ++calls;
  }
  EXPECT_EQ(sum, frame_size) << line;
  EXPECT_GE(calls, 1u);
}

TEST_F(Writer, PeerResetIsPostedAsSocketErrorWithRetry10) {
  start();
  auto& peer = server.peer();
  queue->add(ServerMessagePayload("first", 1));
  read_frame(peer);
  peer.reset();
  // The reset shows on one of the next sends.
  for (int i = 0; i < 200 && !harness.agent->count(ClientEvents::SOCKET_ERROR); ++i) {
    queue->add(ServerMessagePayload("more", i));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto message = harness.agent->wait_for(ClientEvents::SOCKET_ERROR, 5);
  ASSERT_TRUE(message) << logs.dump();
  EXPECT_EQ(message->sender, "sender-mailbox-for-client-w1");
  const auto& error = payload_as<SocketError>(message->payload);
  EXPECT_EQ(error.source, "writing thread");
  EXPECT_EQ(error.connection_id, "w1");
  EXPECT_EQ(error.retry_interval, 10);
  EXPECT_FALSE(error.reason.empty());
  ASSERT_TRUE(stopped());
  EXPECT_TRUE(logs.contains("socket_writer", Level::error, "C-w1 writing thread: " + error.reason));
  // A SocketClosedError is an expected end: no trace line of its own.
  if (error.reason == "remote reset the connection") {
    EXPECT_EQ(logs.count(error.reason), 1u);
  }
}

TEST_F(Writer, SocketClosedWhileBlockedInSendPostsNothing) {
  sock->set_blocking(false);  // as the listening side leaves it
  // A small send buffer, so that a few megabytes fill everything between here and the peer.
  int size = 32 * 1024;
  ASSERT_EQ(::setsockopt(sock->fileno(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  start();
  server.peer();  // connected, never reads
  queue->add(ServerMessagePayload("huge", std::string(4 * 1024 * 1024, 'y')));
  ASSERT_TRUE(logs.wait_for("socket sending")) << logs.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // buffers full, waiting to write
  closed->set();
  sock->close();
  queue->shutdown("closing");
  ASSERT_TRUE(stopped()) << logs.dump();
  EXPECT_TRUE(logs.contains("socket_writer", Level::debug, "C-w1 writing thread: connection closed"))
      << logs.dump();
  EXPECT_FALSE(logs.contains("socket_writer", Level::error, "C-w1 writing thread"));
  EXPECT_EQ(harness.agent->count(ClientEvents::SOCKET_ERROR), 0u);
}

TEST_F(Writer, QueueShutDownBetweenMessagesIsAnOrdinaryEnd) {
  // The agent shut the queue down before the writer asked again, as a disconnect between two
  // messages does: the same end as a shutdown while waiting, nothing on the error output.
  queue->add(ServerMessagePayload("HEARTBEAT", Json::array()));
  queue->add(ServerMessagePayload("HEARTBEAT", Json::array()));
  queue->shutdown("early");
  ::testing::internal::CaptureStderr();
  start();
  thread.join();
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stderr_text.find("Exception in writing thread"), std::string::npos) << stderr_text;
  EXPECT_TRUE(logs.contains("socket_writer", Level::info, "C-w1 write queue shutdown: early")) << logs.dump();
  EXPECT_TRUE(test::some_line_matches(logs, "C-w1 writing thread stopped after #.#s 0msg 0B"));
  EXPECT_EQ(harness.agent->count(ClientEvents::SOCKET_ERROR), 0u);
}

TEST_F(Writer, AMessageThatCannotBeFramedIsDroppedAndTheWriterGoesOn) {
  queue->add(
      ServerMessagePayload("printjob.status", {{"id", 1}, {"status", "done"}, {"message", "bad \xff byte"}}));
  queue->add(ServerMessagePayload("after.it", {{"n", 2}}));
  start();
  DecodedMessage got = read_frame(server.peer());
  EXPECT_EQ(got.type, "after.it");
  EXPECT_EQ(got.payload, Json({{"n", 2}}));
  ASSERT_TRUE(logs.wait_for("'after.it' TTW")) << logs.dump();
  EXPECT_TRUE(test::some_line_matches(logs, "socket dropped 'printjob.status': cannot frame it: *"))
      << logs.dump();
  std::size_t errors = 0;
  for (const auto& line : logs.lines("socket_writer")) errors += line.level == Level::error ? 1 : 0;
  EXPECT_EQ(errors, 1u) << logs.dump();  // the drop line only: no trace, no send failure
  // The connection is still alive for what comes next.
  queue->add(ServerMessagePayload("later", 3));
  EXPECT_EQ(read_frame(server.peer()).type, "later");
  EXPECT_EQ(harness.agent->count(ClientEvents::SOCKET_ERROR), 0u);
  auto entries = protocol_log.copy();
  ASSERT_EQ(entries.size(), 2u);  // nothing recorded for the dropped message
}

TEST_F(Writer, AServerThatStopsReadingEndsTheConnectionAfterTheHeartbeatTimeout) {
  heartbeat_timeout = 2;
  sock->set_blocking(false);
  int size = 32 * 1024;
  ASSERT_EQ(::setsockopt(sock->fileno(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  start();
  server.peer();  // connected, never reads
  queue->add(ServerMessagePayload("huge", std::string(8 * 1024 * 1024, 'y')));
  auto message = harness.agent->wait_for(ClientEvents::SOCKET_ERROR, 15);
  ASSERT_TRUE(message) << logs.dump();
  const auto& error = payload_as<SocketError>(message->payload);
  EXPECT_EQ(error.reason, "client->server write timeout after 2s");
  EXPECT_EQ(error.source, "writing thread");
  EXPECT_EQ(error.retry_interval, 10);
  ASSERT_TRUE(stopped()) << logs.dump();
  EXPECT_TRUE(logs.contains("socket_writer", Level::error,
                            "C-w1 writing thread: client->server write timeout after 2s"));
  EXPECT_TRUE(logs.contains("socket_writer", Level::warning, "socket write select() timeout (1s) tripped"));
}

// Without debug lines the writer sends what waits in the queue together: the stream must hold
// exactly the frames of each message, in priority order, superseded and unframable ones left out,
// across the bound of one send and a frame larger than it.
TEST(WriterWithoutDebugLines, SendsWhatWaitsTogetherWithTheSameBytesInPriorityOrder) {
  Pki pki;
  Harness harness;
  ScriptedPeer server{pki.good};
  auto sock = server.connect(pki);
  auto closed = std::make_shared<EventFlag>();
  auto queue = make_server_send_queue();
  RecordedLog protocol_log;
  ASSERT_FALSE(logs::logger("socket_writer")->enabled(Level::debug)) << "a sink asks for debug lines";

  std::vector<std::pair<std::string, Json>> expected;  // in the order the server must see them
  std::vector<std::pair<std::string, Json>> defaults;
  queue->add(ServerMessagePayload("HEARTBEAT", Json::array()));
  for (int i = 0; i < 400; ++i) {
    const Json status = {
        {"id", i}, {"status", "printing"}, {"message", std::string(static_cast<std::size_t>(i), 'm')}};
    queue->add(ServerMessagePayload("printjob.status", status));
    expected.emplace_back("printjob.status", status);
    const Json other = {{"n", i}, {"text", "caf\xc3\xa9 \"quoted\""}};
    queue->add(ServerMessagePayload("other.message", other));
    defaults.emplace_back("other.message", other);
    if (i == 200) {
      queue->add(ServerMessagePayload("other.message", {{"bad", "\xff"}}));
      const Json large = {{"blob", std::string(200 * 1024, 'b')}};
      queue->add(ServerMessagePayload("other.large", large));
      defaults.emplace_back("other.large", large);
    }
  }
  expected.insert(expected.end(), defaults.begin(), defaults.end());
  queue->add(ServerMessagePayload("list.printers", {{"printers", Json::array()}}));
  queue->add(ServerMessagePayload("list.printers", {{"printers", Json::array({"newest"})}}));
  expected.emplace_back("list.printers", Json{{"printers", Json::array({"newest"})}});
  expected.emplace_back("HEARTBEAT", Json::array());

  std::string stream;
  for (const auto& [type, payload] : expected) append_frame(stream, type, payload);
  std::thread thread(writer, sock, closed, queue, "w2", 10.0, harness.mailbox("sender-mailbox-for-client-w2"),
                     protocol_log.function(), 10.0);
  const Bytes got = server.peer().read_exact(stream.size(), 10);
  EXPECT_TRUE(std::string(got.begin(), got.end()) == stream)
      << got.size() << " of " << stream.size() << " bytes";
  const auto entries = protocol_log.copy();
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); i += 97) {
    const Frame frame = frame_message(expected[i].first, expected[i].second);
    EXPECT_EQ(entries[i].content, std::string(frame.body.begin(), frame.body.end())) << i;
  }
  closed->set();
  sock->close();
  queue->shutdown("test over");
  thread.join();
  EXPECT_EQ(harness.agent->count(ClientEvents::SOCKET_ERROR), 0u);
}

// A writer on a connection of its own, with messages added on this thread as the reading thread
// adds them, debug lines off.
class ServerWriterAdd : public WriterConnection {
 protected:
  const SendOnThisThread sending_here;
  ServerWriter writer{sock,
                      closed,
                      queue,
                      "w3",
                      10.0,
                      harness.mailbox("sender-mailbox-for-client-w3"),
                      protocol_log.function(),
                      10.0};

  void SetUp() override {
    ASSERT_FALSE(logs::logger("socket_writer")->enabled(Level::debug)) << "a sink asks for debug lines";
  }
};

// With nobody else sending, add() sends on the adding thread; what the socket does not take at
// once waits for the writing thread, and what is added meanwhile follows it on the stream.
TEST_F(ServerWriterAdd, SendsOnTheAddingThreadAndHandsTheRestToTheWritingThread) {
  sock->set_blocking(false);
  int size = 32 * 1024;
  ASSERT_EQ(::setsockopt(sock->fileno(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);

  // No writing thread runs yet.
  writer.add(ServerMessagePayload("first", 1));
  auto& peer = server.peer();
  EXPECT_EQ(read_frame(peer).type, "first");
  EXPECT_EQ(queue->size(), 0u);

  const Json big = std::string(8 * 1024 * 1024, 'b');
  writer.add(ServerMessagePayload("big", big));  // returns with most of it unsent
  writer.add(ServerMessagePayload("after", 2));
  std::string stream;
  append_frame(stream, "big", big);
  append_frame(stream, "after", Json(2));
  const Bytes before_thread = peer.read_exact(stream.size(), 0.5);
  EXPECT_LT(before_thread.size(), stream.size());

  thread = std::thread([&] { writer.run(); });
  const Bytes rest = peer.read_exact(stream.size() - before_thread.size(), 10);
  std::string got(before_thread.begin(), before_thread.end());
  got.append(rest.begin(), rest.end());
  EXPECT_TRUE(got == stream) << got.size() << " of " << stream.size() << " bytes";
  const auto entries = protocol_log.copy();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].content, R"({"type":"after","payload":2})");
  EXPECT_EQ(harness.agent->count(ClientEvents::SOCKET_ERROR), 0u);
}

// A send that fails on an adding thread is the writing thread's to report, as its own would be.
TEST_F(ServerWriterAdd, AFailureOnTheAddingThreadIsPostedByTheWritingThread) {
  thread = std::thread([&] { writer.run(); });
  writer.add(ServerMessagePayload("first", 1));
  auto& peer = server.peer();
  read_frame(peer);
  peer.reset();
  // The reset shows on one of the next sends; adding never raises it.
  for (int i = 0; i < 200 && !harness.agent->count(ClientEvents::SOCKET_ERROR); ++i) {
    EXPECT_NO_THROW(writer.add(ServerMessagePayload("more", i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto message = harness.agent->wait_for(ClientEvents::SOCKET_ERROR, 5);
  ASSERT_TRUE(message);
  const auto& error = payload_as<SocketError>(message->payload);
  EXPECT_EQ(error.source, "writing thread");
  EXPECT_EQ(error.connection_id, "w3");
  EXPECT_EQ(error.retry_interval, 10);
  thread.join();                                                  // the writing thread ends with the failure
  EXPECT_NO_THROW(writer.add(ServerMessagePayload("later", 1)));  // nobody sends it now
  EXPECT_EQ(harness.agent->count(ClientEvents::SOCKET_ERROR), 1u);
}

// A payload shared by its sender is framed once and sent as often as it is added; another
// shared payload, or the same one under another type, has frames of its own.
TEST_F(ServerWriterAdd, ASharedPayloadSentAgainHasTheSameBytes) {
  const auto info = std::make_shared<const Json>(Json{{"os", "caf\xc3\xa9"}, {"cpus", 8}});
  const auto other = std::make_shared<const Json>(Json{{"os", "other"}, {"cpus", 2}});
  const std::vector<std::pair<std::string, SharedJson>> sent = {
      {"list.info", info}, {"list.info", info},  {"list.info", other},
      {"list.info", info}, {"list.other", info}, {"list.info", info},
  };
  std::string stream;
  for (const auto& [type, payload] : sent) {
    writer.add(ServerMessagePayload(type, payload));
    append_frame(stream, type, *payload);
  }
  const Bytes got = server.peer().read_exact(stream.size(), 10);
  EXPECT_TRUE(std::string(got.begin(), got.end()) == stream);
}

// Messages added elsewhere, and with debug lines (each message has its own) all messages, are the
// writing thread's to send: add() only queues them.
TEST_F(Writer, WithDebugLinesOrFromAnotherThreadTheWritingThreadSends) {
  ServerWriter adder(sock, closed, queue, "w1", heartbeat_timeout,
                     harness.mailbox("sender-mailbox-for-client-w1"), protocol_log.function(), 10.0);
  {
    const SendOnThisThread sending_here;  // debug lines are on
    adder.add(ServerMessagePayload("HEARTBEAT", Json::array()));
  }
  std::thread([&] {
    adder.add(ServerMessagePayload("list.printers", {{"printers", Json::array()}}));
  }).join();
  auto& peer = server.peer();
  EXPECT_TRUE(peer.read_some(64, 0.2).empty());
  thread = std::thread([&] { adder.run(); });
  EXPECT_EQ(read_frame(peer).type, "list.printers");
  EXPECT_EQ(read_frame(peer).type, "HEARTBEAT");
  EXPECT_TRUE(logs.wait_for("socket written      41B 'HEARTBEAT' TTW")) << logs.dump();
  closed->set();
  sock->close();
  queue->shutdown("test over");
  thread.join();
}

// A socket whose answers the test scripts. The first send of a message (try_send) would block
// unless `tries` says otherwise, so `steps` script what follows the readiness waits.
struct FakeSocket {
  enum class Step { not_writable, would_block, want_read, want_write, reset, send_all, send_3 };
  std::deque<Step> steps;
  std::deque<Step> tries;
  int fd = 5;
  int waits = 0;
  std::vector<std::uint8_t> sent;
  int fileno() const { return fd; }
  bool wait_writable(double) {
    ++waits;
    if (!steps.empty() && steps.front() == Step::not_writable) {
      steps.pop_front();
      return false;
    }
    return true;
  }
  std::optional<std::size_t> try_send(std::span<const std::uint8_t> data) {
    if (tries.empty()) return std::nullopt;
    const Step step = tries.front();
    tries.pop_front();
    if (step == Step::would_block) return std::nullopt;
    return act(step, data);
  }
  std::size_t send(std::span<const std::uint8_t> data) {
    Step step = steps.empty() ? Step::send_all : steps.front();
    if (!steps.empty()) steps.pop_front();
    return act(step, data);
  }
  std::size_t act(Step step, std::span<const std::uint8_t> data) {
    switch (step) {
      case Step::would_block: throw net::BlockingIOError();
      case Step::want_read: throw net::SSLWantReadError();
      case Step::want_write: throw net::SSLWantWriteError();
      case Step::reset: throw OsError(ECONNRESET, "Connection reset by peer");
      case Step::send_3: sent.insert(sent.end(), data.begin(), data.begin() + 3); return 3;
      default: sent.insert(sent.end(), data.begin(), data.end()); return data.size();
    }
  }
};

TEST(SockSend, RetriesTenWouldBlocksAndFailsOnTheEleventh) {
  LogCapture logs;
  auto logger = logs::logger("socket_writer");
  const Bytes data(10, 7);
  for (int blocks : {10, 11}) {
    SCOPED_TRACE(blocks);
    logs.clear();
    FakeSocket sock;
    for (int i = 0; i < blocks; ++i) {
      sock.steps.push_back(i % 3 == 0   ? FakeSocket::Step::would_block
                           : i % 3 == 1 ? FakeSocket::Step::want_read
                                        : FakeSocket::Step::want_write);
    }
    if (blocks == 10) {
      SendResult result = sock_send(sock, *logger, data);
      EXPECT_EQ(result.total_sent_bytes, 10u);
      EXPECT_EQ(sock.sent, data);
    } else {
      EXPECT_THROW(sock_send(sock, *logger, data), net::WouldBlockError);
    }
    EXPECT_EQ(logs.count("socket send "), static_cast<std::size_t>(blocks));
    EXPECT_TRUE(logs.contains("socket_writer", Level::info, "socket send BlockingIOError"));
    EXPECT_TRUE(logs.contains("socket send SSLWantReadError"));
    EXPECT_TRUE(logs.contains("socket send SSLWantWriteError"));
  }
}

TEST(SockSend, PartialSendsAreResumedAndCountedPerCall) {
  LogCapture logs;
  auto logger = logs::logger("socket_writer");
  FakeSocket sock;
  sock.steps = {FakeSocket::Step::send_3, FakeSocket::Step::not_writable, FakeSocket::Step::send_3,
                FakeSocket::Step::send_all};
  Bytes data{1, 2, 3, 4, 5, 6, 7, 8};
  SendResult result = sock_send(sock, *logger, data, 0.25);
  EXPECT_EQ(sock.sent, data);
  EXPECT_EQ(result.total_sent_bytes, 8u);
  ASSERT_EQ(result.write_stats.size(), 3u);
  EXPECT_EQ(result.write_stats[0].first, 3u);
  EXPECT_EQ(result.write_stats[1].first, 3u);
  EXPECT_EQ(result.write_stats[2].first, 2u);
  EXPECT_TRUE(
      logs.contains("socket_writer", Level::warning, "socket write select() timeout (0.25s) tripped"));
  // The writer's own call uses the default of one second, shown as a whole number.
  FakeSocket slow;
  slow.steps = {FakeSocket::Step::not_writable};
  sock_send(slow, *logger, data);
  EXPECT_TRUE(logs.contains("socket_writer", Level::warning, "socket write select() timeout (1s) tripped"));
  SendResult shown{57, {{57, 1}}};
  EXPECT_EQ(shown.to_string(), "(57, [(57, 1)])");
  EXPECT_EQ(SendResult{}.to_string(), "(0, [])");
}

// The first send of a message is tried at once; the readiness wait comes only after it would
// block or took part of the bytes, and only would-blocks after a wait are counted.
TEST(SockSend, TriesTheSendFirstAndWaitsOnlyWhenItWouldBlock) {
  using Step = FakeSocket::Step;
  struct Case {
    const char* name;
    std::deque<Step> tries;
    std::deque<Step> steps;
    int waits;
    std::size_t calls;  // entries in write_stats
    std::size_t blocking_lines;
  };
  const std::vector<Case> cases = {
      {"whole at once", {Step::send_all}, {}, 0, 1, 0},
      {"would block, then all", {Step::would_block}, {Step::send_all}, 1, 1, 0},
      {"part at once, then the rest", {Step::send_3}, {Step::send_3, Step::send_all}, 2, 3, 0},
      {"would block after the wait", {Step::would_block}, {Step::want_read, Step::send_all}, 2, 1, 1},
  };
  LogCapture logs;
  auto logger = logs::logger("socket_writer");
  const Bytes data{1, 2, 3, 4, 5, 6, 7, 8};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    FakeSocket sock;
    sock.tries = c.tries;
    sock.steps = c.steps;
    SendResult result;
    result.write_stats = {{99, 99}};  // a reused result starts afresh
    sock_send(sock, *logger, data, result, 1, 10.0);
    EXPECT_EQ(sock.sent, data);
    EXPECT_EQ(result.total_sent_bytes, data.size());
    EXPECT_EQ(result.write_stats.size(), c.calls);
    EXPECT_EQ(sock.waits, c.waits);
    EXPECT_EQ(logs.count("socket send "), c.blocking_lines);
  }
  FakeSocket reset;
  reset.tries = {Step::reset};
  EXPECT_EQ(error_text([&] { sock_send(reset, *logger, data); }), "remote reset the connection");
}

TEST(SockSend, ResetAndClosedSocketAreSocketClosedErrors) {
  LogCapture logs;
  auto logger = logs::logger("socket_writer");
  const Bytes data(4, 1);
  FakeSocket reset;
  reset.steps = {FakeSocket::Step::reset};
  try {
    sock_send(reset, *logger, data);
    ADD_FAILURE();
  } catch (const SocketClosedError& error) {
    EXPECT_STREQ(error.what(), "remote reset the connection");
    EXPECT_EQ(error.RETRY_INTERVAL, 1);
  }
  FakeSocket closed;
  closed.fd = -1;
  try {
    sock_send(closed, *logger, data);
    ADD_FAILURE();
  } catch (const SocketClosedError& error) {
    EXPECT_STREQ(error.what(), "connection closed");
  }
}

}  // namespace
}  // namespace korvalith::client::transport
