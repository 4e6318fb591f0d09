// The TLS socket shared by threads: one sender, one receiver, and a closer that wakes them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "korvalith/net/connector.hpp"
#include "korvalith/net/errors.hpp"
#include "korvalith/net/tls_socket.hpp"
#include "net/net_fixture.hpp"
#include "support/tls_server.hpp"

namespace korvalith::net {
namespace {

using test::bytes_of;
using test::Certificates;
using test::TlsServer;

class TlsSocketThreadsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new Certificates(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static std::shared_ptr<TlsSocket> connect(int port) {
    ConnectOptions options;
    options.trust = certs_->trust();
    options.timeout = 5;
    return connect_tls("127.0.0.1", port, options);
  }
  static Certificates* certs_;
};
Certificates* TlsSocketThreadsTest::certs_ = nullptr;

// A thread blocked in a readiness wait without limit wakes when another thread closes the
// socket, and then sees it closed.
TEST_F(TlsSocketThreadsTest, CloseWakesAThreadBlockedInPoll) {
  TlsServer server(certs_->good, TlsServer::Mode::echo);
  for (bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "30 s wait" : "wait without limit");
    auto socket = connect(server.port());
    socket->set_blocking(false);
    std::atomic<bool> waiting{false};
    auto waiter = std::async(std::launch::async, [socket, &waiting, limited] {
      waiting = true;
      std::vector<std::uint8_t> buffer(2048);
      int wakes = 0;
      // Records without data (session tickets) may wake it first: drain them and wait again.
      while (socket->fileno() != -1 && wakes++ < 100) {
        socket->wait_readable(limited ? 30.0 : -1.0);
        if (socket->fileno() == -1) break;
        try {
          socket->recv(std::span<std::uint8_t>(buffer));
        } catch (const WouldBlockError&) {}
      }
      return socket->fileno();
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    socket->close();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the poller never woke";
    EXPECT_EQ(waiter.get(), -1);
  }
}

// One sender and one receiver on the same socket at the same time: every byte comes back in
// order.
TEST_F(TlsSocketThreadsTest, OneSenderAndOneReceiverAtOnce) {
  TlsServer server(certs_->good, TlsServer::Mode::echo);
  auto socket = connect(server.port());
  socket->set_blocking(false);
  constexpr std::size_t total = 2 * 1024 * 1024;
  std::string sent(total, '\0');
  for (std::size_t i = 0; i < total; ++i) sent[i] = static_cast<char>((i * 31) ^ (i >> 9));

  std::thread writer([&] {
    std::size_t offset = 0;
    while (offset < total) {
      if (!socket->wait_writable(1)) continue;
      try {
        offset += socket->send(bytes_of(sent.substr(offset, std::min<std::size_t>(total - offset, 16384))));
      } catch (const WouldBlockError&) {}
    }
  });
  std::string received;
  std::vector<std::uint8_t> buffer(2048);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (received.size() < total && std::chrono::steady_clock::now() < deadline) {
    if (!socket->wait_readable(1)) continue;
    try {
      for (;;) {
        std::size_t n = socket->recv(std::span<std::uint8_t>(buffer));
        ASSERT_GT(n, 0u) << "echo server closed";
        received.append(buffer.begin(), buffer.begin() + static_cast<long>(n));
      }
    } catch (const WouldBlockError&) {}
  }
  writer.join();
  EXPECT_EQ(received.size(), total);
  EXPECT_TRUE(received == sent);
}

// The agent closes the socket while a sender and a receiver are busy on it, many times over:
// both threads end with an error or a zero-byte read, and nothing touches a released descriptor.
TEST_F(TlsSocketThreadsTest, CloseWhileSendingAndReceiving) {
  TlsServer server(certs_->good, TlsServer::Mode::echo);
  for (int round = 0; round < 30; ++round) {
    auto socket = connect(server.port());
    socket->set_blocking(false);
    std::atomic<bool> stop_sender{false};
    auto sender = std::async(std::launch::async, [socket, &stop_sender] {
      std::string chunk(4096, 's');
      try {
        while (!stop_sender) {
          if (!socket->wait_writable(1)) continue;
          try {
            socket->send(bytes_of(chunk));
          } catch (const WouldBlockError&) {}
        }
      } catch (const Error&) {
        return true;  // closed under us
      }
      return false;
    });
    auto receiver = std::async(std::launch::async, [socket] {
      std::vector<std::uint8_t> buffer(2048);
      try {
        for (;;) {
          if (!socket->wait_readable(1)) continue;
          if (socket->fileno() == -1) return true;
          try {
            if (socket->recv(std::span<std::uint8_t>(buffer)) == 0) return true;
          } catch (const WouldBlockError&) {}
        }
      } catch (const Error&) {
        return true;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    socket->close();
    ASSERT_EQ(receiver.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(receiver.get());
    stop_sender = true;
    ASSERT_EQ(sender.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    sender.get();
    EXPECT_EQ(socket->fileno(), -1);
  }
}

}  // namespace
}  // namespace korvalith::net
