// Many attempts that fail in turn (connect refused, reset by the server, a bad frame header,
// a silent server torn down by the agent) leave no thread, descriptor or memory behind.
// The attempts are driven with "request_connect", which starts the next one at once, so the
// run does not sit out the fixed waits.

#include <filesystem>
#include <fstream>
#include <iostream>

#include "client/connection/client_rig.hpp"
#include "support/refused_port.hpp"
#include "support/tls_server.hpp"

namespace korvalith::test {
namespace {

// A thousand in the plain build; the sanitizer builds run each attempt many times slower, so
// they make fewer.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kAttempts = 200;
#else
constexpr int kAttempts = 1000;
#endif

std::size_t count_entries(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct Usage {
  std::size_t descriptors;
  std::size_t threads;
  long rss;
};

enum class Kind { refused, reset, bad_header, silence };

TEST(ClientChurn, FailingAttemptsLeaveNothingBehind) {
  const auto dir = std::filesystem::temp_directory_path() / ("korvalith-churn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  dev_service::CertificateAuthority ca(dir);
  const auto certificate = ca.issue("reset", "127.0.0.1", {}, {"127.0.0.1"});
  test::TlsServer resetting(certificate, [](test::TlsServer::Peer& peer) { peer.reset(); });
  test::RefusedPort refused;
  const int refused_port = refused.port();

  RigOptions options;
  options.capture_logs = false;  // a long run: keeping every line would itself grow
  options.ssl_verify = false;    // the resetting server has its own authority
  ClientRig rig(options);
  rig.start();
  ASSERT_TRUE(rig.wait_status(ClientStatus::handshaked, 10));

  auto& service = rig.service();
  auto attempt = [&](Kind kind) {
    dev_service::Behaviour behaviour;
    behaviour.stage = dev_service::Stage::on_connect;
    switch (kind) {
      case Kind::refused: service.set_discovery_target("127.0.0.1", refused_port); break;
      case Kind::reset: service.set_discovery_target("127.0.0.1", resetting.port()); break;
      case Kind::bad_header:
        behaviour.kind = dev_service::Misbehaviour::bad_header;
        service.set_discovery_target("127.0.0.1", service.connection_port());
        break;
      case Kind::silence:
        behaviour.kind = dev_service::Misbehaviour::silence;
        service.set_discovery_target("127.0.0.1", service.connection_port());
        break;
    }
    service.set_behaviour(behaviour);
    rig.clear_records();
    const std::size_t mark = 0;
    rig.send(core::REQUEST_CONNECT, std::string("churn"));
    // Refused, reset and bad header end in a disconnect of their own; a silent server is left
    // connected and torn down by the next request.
    const auto wanted = kind == Kind::silence ? ClientStatus::connected : ClientStatus::disconnected;
    return rig
        .wait_status(wanted, 15, mark + 1,
                     [](const world::Connection& c) { return c.info.value("reason", Json()) != "churn"; })
        .has_value();
  };
  auto settle = [&] {
    rig.clear_records();
    rig.send(core::REQUEST_DISCONNECT, std::string("settle"));
    rig.wait_status(ClientStatus::disconnected, 5, 0,
                    [](const world::Connection& c) { return c.info.value("reason", Json()) == "settle"; });
    // Only the agent's own thread carries its name once the attempt's threads are gone.
    for (int i = 0; i < 1000 && ClientRig::attempt_threads() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return Usage{count_entries("/proc/self/fd"), count_entries("/proc/self/task"), rss_kib()};
  };

  const Kind kinds[] = {Kind::refused, Kind::reset, Kind::bad_header, Kind::silence};
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(attempt(kinds[i % 4])) << "warm-up attempt " << i;
  const Usage before = settle();
  int failed = 0;
  for (int i = 0; i < kAttempts; ++i) failed += attempt(kinds[i % 4]) ? 0 : 1;
  const Usage after = settle();
  EXPECT_EQ(failed, 0);
  std::cout << kAttempts << " attempts: descriptors " << before.descriptors << " -> " << after.descriptors
            << ", threads " << before.threads << " -> " << after.threads << ", RSS " << before.rss << " -> "
            << after.rss << " KiB\n";

  EXPECT_EQ(ClientRig::attempt_threads(), 1);
  EXPECT_LE(after.threads, before.threads + 2) << before.threads << " -> " << after.threads;
  EXPECT_LE(after.descriptors, before.descriptors + 4) << before.descriptors << " -> " << after.descriptors;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their shadow memory grows on purpose
  // Well below what a socket, a TLS session or a thread kept per attempt would add (the
  // development service keeps a record of every request, a few KiB per attempt).
  EXPECT_LE(after.rss - before.rss, 12 * 1024) << before.rss << " KiB -> " << after.rss << " KiB";
#endif
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvalith::test
