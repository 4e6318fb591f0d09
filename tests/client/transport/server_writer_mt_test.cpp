// Messages added from several threads at once, some sent on the adding threads and some by the
// writing thread, reach the server as whole frames in each adder's order.
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/transport/transport_fixture.hpp"
#include "korvalith/client/connection/definitions.hpp"
#include "korvalith/client/transport/frames.hpp"
#include "korvalith/client/transport/writer.hpp"

namespace korvalith::client::transport {
namespace {

using connection::ClientEvents;
using test::Harness;
using test::Pki;
using test::ScriptedPeer;

TEST(ServerWriterThreads, AddersAndTheWritingThreadKeepEveryFrameWholeAndInOrder) {
  Pki pki;
  Harness harness;
  ScriptedPeer server{pki.good};
  auto sock = server.connect(pki);
  sock->set_blocking(false);  // as the listening side leaves it
  // A small send buffer, so that some sends do not go out at once and are handed on.
  int size = 16 * 1024;
  ASSERT_EQ(::setsockopt(sock->fileno(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  auto closed = std::make_shared<EventFlag>();
  auto queue = make_server_send_queue();
  ServerWriter writer(sock, closed, queue, "w4", 10.0, harness.mailbox("sender-mailbox-for-client-w4"),
                      noop_protocol_log_writer, 10.0);
  std::thread writing([&] { writer.run(); });

  constexpr int adders = 4;
  constexpr int per_adder = 500;
  std::vector<std::thread> threads;
  for (int a = 0; a < adders; ++a) {
    threads.emplace_back([&, a] {
      // Half of the adders send on their own threads when they can, as the reading thread does.
      std::optional<SendOnThisThread> sending_here;
      if (a % 2 == 0) sending_here.emplace();
      for (int i = 0; i < per_adder; ++i) {
        // Sizes from a few bytes to several TLS records.
        const std::string text(static_cast<std::size_t>((i * 7919 + a * 104729) % 40000), 't');
        writer.add(ServerMessagePayload("printjob.status", {{"a", a}, {"i", i}, {"text", text}}));
      }
    });
  }

  auto& peer = server.peer();
  std::map<int, int> next;
  for (int n = 0; n < adders * per_adder; ++n) {
    const Bytes header = peer.read_exact(HEADER_SIZE, 10);
    ASSERT_EQ(header.size(), HEADER_SIZE) << "after " << n << " frames";
    const Bytes body = peer.read_exact(read_header(header), 10);
    const DecodedMessage message = read_message(body);  // a torn frame fails here
    ASSERT_EQ(message.type, "printjob.status");
    const int a = message.payload["a"];
    const int i = message.payload["i"];
    ASSERT_EQ(i, next[a]) << "adder " << a;
    next[a] = i + 1;
  }
  for (auto& thread : threads) thread.join();
  closed->set();
  sock->close();
  queue->shutdown("test over");
  writing.join();
  EXPECT_EQ(harness.agent->count(ClientEvents::SOCKET_ERROR), 0u);
}

}  // namespace
}  // namespace korvalith::client::transport
