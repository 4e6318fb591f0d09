// A connect phase that a peer drags out a byte at a time ends at the connect thread's own
// time-out: the user sees its text, and the agent's guard (three such time-outs) does not trip.

#include <filesystem>
#include <optional>
#include <thread>

#include "client/connection/client_rig.hpp"
#include "support/tls_server.hpp"

namespace korvalith::test {
namespace {

using namespace std::chrono_literals;

// Answers the TLS client hello with the head of a record that never completes: one byte every
// fifth of the connect time-out keeps each of the client's waits well inside that time-out.
test::TlsServer::Script endless_hello(double connect_timeout) {
  return [connect_timeout](test::TlsServer::Peer& peer) {
    peer.read_some(65536, 5);
    const std::vector<std::uint8_t> head = {0x16, 0x03, 0x03, 0x40, 0x00};
    peer.write(head);
    const int steps = static_cast<int>(connect_timeout * 1000 / 5 / 100);
    while (!peer.stopping()) {
      for (int i = 0; i < steps && !peer.stopping(); ++i) std::this_thread::sleep_for(100ms);
      peer.write(std::vector<std::uint8_t>{0x02});
    }
  };
}

TEST(ClientConnectLimit, TricklingHandshakeEndsAtTheConnectTimeOutNotTheAgentsGuard) {
  const auto dir = std::filesystem::temp_directory_path() / ("korvalith-limit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  dev_service::CertificateAuthority ca(dir);
  const auto certificate = ca.issue("slow", "127.0.0.1", {}, {"127.0.0.1"});

  RigOptions options;
  options.timings = short_timings();
  options.timings.CONNECTING_TIMEOUT = 2;
  ClientRig rig(options);
  std::optional<test::TlsServer> slow;
  slow.emplace(certificate,
               test::TlsServer::Options{test::TlsServer::Mode::script,
                                        endless_hello(options.timings.CONNECTING_TIMEOUT), false});
  rig.service().set_discovery_target("127.0.0.1", slow->port());
  rig.start();

  auto connecting = rig.wait_status(ClientStatus::connecting, 10);
  ASSERT_TRUE(connecting) << rig.logs().dump();
  auto ended =
      rig.wait_status(ClientStatus::disconnected, 4 * options.timings.CONNECTING_TIMEOUT, connecting->index);
  ASSERT_TRUE(ended) << rig.logs().dump();
  const std::string reason = ended->connection.info.value("reason", Json()).get<std::string>();
  EXPECT_EQ(reason.rfind("socket connect timeout after 2.", 0), 0u) << reason;
  EXPECT_LT(ended->at - connecting->at, 3 * options.timings.CONNECTING_TIMEOUT);
  EXPECT_FALSE(rig.logs().contains("agent timeout tripped"));
  EXPECT_TRUE(rig.logs().wait_for("... reconnecting in 375ms"));
  slow.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvalith::test
