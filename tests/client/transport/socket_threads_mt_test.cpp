#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/transport/transport_fixture.hpp"
#include "korvalith/client/connection/definitions.hpp"
#include "korvalith/client/transport/listener.hpp"
#include "korvalith/client/transport/writer.hpp"
#include "support/log_capture.hpp"

namespace korvalith::client::transport {
namespace {

using connection::ClientEvents;
using korvalith::test::LogCapture;
using korvalith::test::TlsServer;
using test::Harness;
using test::Pki;

// The writer sends to an echo peer while the listener reads the echoes on the same TLS socket;
// the agent's disconnect (flag, close, queue shutdown) lands at a different point each round.
// Both threads must end, and nothing may be posted once the flag is set.
TEST(SocketThreads, DisconnectMidStreamEndsBothThreadsQuietly) {
  Pki pki;
  TlsServer server(pki.good, TlsServer::Mode::echo);
  Harness harness;
  LogCapture logs;
  constexpr int rounds = 25;
  // A disconnect between two messages is an ordinary end too: no thread reports an exception.
  ::testing::internal::CaptureStderr();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "mt" + std::to_string(round);
    auto connected = create_socket("127.0.0.1", server.port(), std::nullopt, pki.trusting(), 5);
    auto sock = connected.socket;
    auto closed = std::make_shared<EventFlag>();
    auto queue = make_server_send_queue();
    std::thread listener(listen, sock, closed, id, 10.0, harness.mailbox("listener-mailbox-for-client-" + id),
                         ProtocolLogFunction(noop_protocol_log_writer), 5.0, 1.0);
    std::thread writer_thread(writer, sock, closed, queue, id, 10.0,
                              harness.mailbox("sender-mailbox-for-client-" + id),
                              ProtocolLogFunction(noop_protocol_log_writer), 10.0);
    std::atomic<bool> producing{true};
    std::thread producer([&] {
      for (int i = 0; producing.load(); ++i) {
        try {
          queue->add(ServerMessagePayload(
              i % 7 == 0 ? "HEARTBEAT" : "printjob.status",
              {{"id", i}, {"status", "printing"}, {"message", std::string(i % 300, 'm')}}));
        } catch (const RuntimeError&) {
          return;  // shut down
        }
        if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + (round * 7) % 40));
    // The agent's disconnect, in its order.
    closed->set();
    sock->close();
    queue->shutdown("disconnect requested");
    producing = false;
    producer.join();
    listener.join();
    writer_thread.join();
    EXPECT_TRUE(logs.contains("C-" + id + " listening thread stopped after"));
  }
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stderr_text.find("Exception in"), std::string::npos) << stderr_text;
  // Echoes did arrive while the rounds ran, and no thread reported an error after the flag.
  EXPECT_GT(harness.agent->count(connection::SERVER_MESSAGE), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(harness.agent->count(ClientEvents::SOCKET_ERROR), 0u) << logs.dump();
}

}  // namespace
}  // namespace korvalith::client::transport
