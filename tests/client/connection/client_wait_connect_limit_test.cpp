// A connect phase that lasts longer than thirty seconds is given up by the agent itself; the
// next attempt starts at once and the connect thread's late result is dropped.

#include <filesystem>
#include <optional>
#include <thread>

#include "client/connection/client_rig.hpp"
#include "support/tls_server.hpp"

namespace korvalith::testing {
namespace {

using namespace std::chrono_literals;

// Answers the TLS client hello with the head of a record that never completes: one byte every
// two seconds keeps each of the client's waits well inside its own ten-second time-out.
test::TlsServer::Script endless_hello() {
  return [](test::TlsServer::Peer& peer) {
    peer.read_some(65536, 5);
    const std::vector<std::uint8_t> head = {0x16, 0x03, 0x03, 0x40, 0x00};
    peer.write(head);
    while (!peer.stopping()) {
      for (int i = 0; i < 20 && !peer.stopping(); ++i) std::this_thread::sleep_for(100ms);
      peer.write(std::vector<std::uint8_t>{0x02});
    }
  };
}

TEST(ClientConnectLimit, GivesUpAfterThirtySecondsAndStartsTheNextAttemptAtOnce) {
  const auto dir = std::filesystem::temp_directory_path() / ("korvalith-limit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  dev_service::CertificateAuthority ca(dir);
  const auto certificate = ca.issue("slow", "127.0.0.1", {}, {"127.0.0.1"});

  ClientRig rig;
  std::optional<test::TlsServer> slow;
  slow.emplace(certificate, test::TlsServer::Options{test::TlsServer::Mode::script, endless_hello(), false});
  rig.service().set_discovery_target("127.0.0.1", slow->port());
  rig.start();

  auto connecting = rig.wait_status(ClientStatus::connecting, 10);
  ASSERT_TRUE(connecting) << rig.logs().dump();
  auto tripped = rig.wait_status(ClientStatus::disconnected, 40, connecting->first, [](const world::Connection& c) {
    return c.info.value("reason", Json()) == "agent timeout tripped";
  });
  ASSERT_TRUE(tripped) << rig.logs().dump();
  const double phase = tripped->second.first - connecting->second.first;
  EXPECT_GE(phase, 30.0 - 0.02);
  EXPECT_LE(phase, 31.0);
  EXPECT_TRUE(rig.logs().contains("CONNECTING --> DISCONNECTED: agent timeout tripped"));
  EXPECT_TRUE(rig.logs().wait_for("... reconnecting in 0ms"));
  auto next = rig.wait_status(ClientStatus::service_discovery, 5, tripped->first);
  ASSERT_TRUE(next);
  EXPECT_LT(next->second.first - tripped->second.first, 0.5);

  // The first connect thread is still waiting; once the server goes, its result arrives late.
  const std::string old_id = [&] {
    for (const auto& line : rig.logs().lines("client")) {
      const std::string prefix = "SERVICE_DISCOVERY -> CONNECTING ";
      if (line.text.rfind(prefix, 0) == 0) return line.text.substr(prefix.size());
    }
    return std::string();
  }();
  ASSERT_FALSE(old_id.empty());
  slow.reset();
  EXPECT_TRUE(rig.logs().wait_for("C-" + old_id + " DROPPING", 15)) << rig.logs().dump();
  EXPECT_TRUE(rig.logs().contains("client", logs::Level::warning, "C-" + old_id + " "));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvalith::testing
