/*
 * Runs the development service under concurrency: several services at once, several threads
 * stopping one service, and several threads sending through it. The worker threads are joined
 * before the counters are compared, so the expected numbers are exact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "dev_service/dev_service.hpp"
#include "korvalith/net/tcp_socket.hpp"
#include "support/dev_service_client.hpp"

namespace {

using namespace std::chrono_literals;
using korvalith::dev_service::DevService;
using korvalith::dev_service::Options;
using korvalith::test::DevServiceClient;
using korvalith::test::handshake;

// A short heartbeat interval mixes the service's own periodic sends into the traffic under test.
Options fast() {
  Options o;
  o.heartbeat_interval = 0.1;
  return o;
}

TEST(DevServiceConcurrency, ManyServicesServeHandshakesAtOnce) {
  constexpr int kServices = 6, kClients = 4;
  std::vector<std::unique_ptr<DevService>> services;
  for (int i = 0; i < kServices; ++i) services.push_back(std::make_unique<DevService>(fast()));
  {
    std::vector<std::thread> starters;
    for (auto& s : services) starters.emplace_back([&s] { s->start(); });
    for (auto& t : starters) t.join();
  }
  std::atomic<int> accepted{0};
  std::vector<std::thread> clients;
  for (auto& s : services) {
    for (int c = 0; c < kClients; ++c) {
      // s refers to an element of services, which must not be resized while these threads run.
      clients.emplace_back([&s, &accepted] {
        DevServiceClient client(*s);
        if (handshake(client, s->options().email, s->options().client_key)["success"] == true) ++accepted;
        client.send("HEARTBEAT", korvalith::Json::array());
        // Keeps the client open until a heartbeat has been recorded, or the time is up; one from
        // another client of the same service will do too.
        s->wait_for_message("HEARTBEAT", 2s);
      });
    }
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(accepted, kServices * kClients);
  for (auto& s : services) {
    // Four each, not 24: a service counts only its own clients.
    EXPECT_EQ(s->handshakes(), kClients);
    EXPECT_EQ(s->connections_accepted(), kClients);
    EXPECT_TRUE(s->protocol_errors().empty());
  }
}

TEST(DevServiceConcurrency, StopWithOpenConnectionsFromManyThreadsThenStartAgainOnTheSamePorts) {
  DevService service(fast());
  service.start();
  // Remembered because a restart must come back on the same ports.
  uint16_t http = service.http_port(), connection = service.connection_port();
  std::vector<std::unique_ptr<DevServiceClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<DevServiceClient>(service));
    handshake(*clients.back(), service.options().email, service.options().client_key);
  }
  // A connection that never finishes its TLS hand-shake must not hold stop() either.
  korvalith::net::TcpSocket bare;
  bare.set_timeout(2.0);
  bare.connect("127.0.0.1", connection);
  // Three clients with a finished handshake and the bare one: a connection counts once it is
  // accepted, before TLS is done.
  ASSERT_TRUE(service.wait_for_connections(4, 2s));
  std::vector<std::thread> stoppers;
  // Overlapping stop() calls must all return, or the joins below would hang.
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { service.stop(); });
  for (auto& t : stoppers) t.join();
  for (auto& c : clients) EXPECT_TRUE(c->closed_by_peer(2));
  EXPECT_EQ(service.connections_open(), 0);

  service.start();
  EXPECT_EQ(service.http_port(), http);
  EXPECT_EQ(service.connection_port(), connection);
  DevServiceClient again(service);
  EXPECT_EQ(handshake(again, service.options().email, service.options().client_key)["success"], true);
  // Three before the restart and one after it: stopping does not reset the count.
  EXPECT_EQ(service.handshakes(), 4);
}

TEST(DevServiceConcurrency, ActionsFromOtherThreadsReachEveryConnection) {
  DevService service(fast());
  service.start();
  std::vector<std::unique_ptr<DevServiceClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<DevServiceClient>(service));
    handshake(*clients.back(), service.options().email, service.options().client_key);
  }
  std::vector<std::thread> askers;
  std::atomic<int> reached{0};
  for (int i = 0; i < 4; ++i) askers.emplace_back([&] { reached += service.ask_system_info(); });
  for (auto& t : askers) t.join();
  // A call returns how many connections it reached: 4 calls times 3 clients. Each client then has
  // four requests to read.
  EXPECT_EQ(reached, 12);
  for (auto& c : clients)
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c->read().first, "discover.systemInfo");
}

}  // namespace
