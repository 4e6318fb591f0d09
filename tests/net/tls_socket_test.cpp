// The TLS client socket and the TCP link under it, against a loopback TLS server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "korvalith/net/connector.hpp"
#include "korvalith/net/errors.hpp"
#include "korvalith/net/tcp_socket.hpp"
#include "korvalith/net/tls_socket.hpp"
#include "korvalith/util/errors.hpp"
#include "net/net_fixture.hpp"
#include "support/tls_server.hpp"
#include "support/refused_port.hpp"

namespace korvalith::net {
namespace {

using test::bytes_of;
using test::Certificates;
using test::read_n;
using test::text_of;
using test::TlsServer;

std::shared_ptr<TlsSocket> connect(const std::string& host, int port, const TrustSettings& trust,
                                   double timeout = 5) {
  ConnectOptions options;
  options.trust = trust;
  options.timeout = timeout;
  return connect_tls(host, port, options);
}

class TlsSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new Certificates(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static Certificates* certs_;
};
Certificates* TlsSocketTest::certs_ = nullptr;

// Which certificate the server shows, the name the client asks for and what it trusts.
struct VerifyCase {
  const char* name;
  dev_service::IssuedCertificate Certificates::*certificate;
  const char* host;
  bool verify;
  bool with_ca_file;
  std::optional<TlsVerifyError::Reason> failure;  // none: the hand-shake succeeds
  const char* text;                               // part of the error text
};

TEST_F(TlsSocketTest, VerificationFollowsTrustSettings) {
  const VerifyCase cases[] = {
      {"trusted, by IP", &Certificates::good, "127.0.0.1", true, true, std::nullopt, ""},
      {"trusted, by name", &Certificates::good, "localhost", true, true, std::nullopt, ""},
      {"unknown CA", &Certificates::untrusted, "127.0.0.1", true, true, TlsVerifyError::Reason::unknown_ca,
       "certificate verify failed: unable to get local issuer certificate"},
      {"system store only", &Certificates::good, "127.0.0.1", true, false, TlsVerifyError::Reason::unknown_ca,
       "certificate verify failed"},
      {"wrong name", &Certificates::wrong_name, "localhost", true, true,
       TlsVerifyError::Reason::hostname_mismatch, "certificate verify failed: hostname mismatch"},
      {"wrong IP", &Certificates::wrong_name, "127.0.0.1", true, true,
       TlsVerifyError::Reason::hostname_mismatch, "certificate verify failed: IP address mismatch"},
      {"verify off, unknown CA", &Certificates::untrusted, "127.0.0.1", false, true, std::nullopt, ""},
      {"verify off, wrong name", &Certificates::wrong_name, "localhost", false, false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(certs_->*c.certificate, TlsServer::Mode::echo);
    TrustSettings trust{c.verify, true, c.with_ca_file ? std::optional(certs_->ca.ca_file()) : std::nullopt};
    if (!c.failure) {
      auto socket = connect(c.host, server.port(), trust);
      socket->send_all(bytes_of("ping"));
      EXPECT_EQ(read_n(*socket, 4), "ping");
      continue;
    }
    try {
      connect(c.host, server.port(), trust);
      ADD_FAILURE() << "hand-shake succeeded";
    } catch (const TlsVerifyError& error) {
      EXPECT_EQ(error.reason(), *c.failure);
      EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
    }
  }
}

// Trust settings are loaded once and kept, but a CA file replaced in place is read again.
TEST_F(TlsSocketTest, ReplacedCaFileIsReadAgain) {
  const auto file = certs_->dir / "replaced.pem";
  TrustSettings trust{true, true, file};
  TlsServer ours(certs_->good, TlsServer::Mode::echo);
  TlsServer strangers(certs_->untrusted, TlsServer::Mode::echo);
  std::filesystem::copy_file(certs_->ca.ca_file(), file, std::filesystem::copy_options::overwrite_existing);
  EXPECT_NO_THROW(connect("127.0.0.1", ours.port(), trust));
  EXPECT_NO_THROW(connect("127.0.0.1", ours.port(), trust));
  std::filesystem::copy_file(certs_->stranger.ca_file(), file,
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_THROW(connect("127.0.0.1", ours.port(), trust), TlsVerifyError);
  EXPECT_NO_THROW(connect("127.0.0.1", strangers.port(), trust));
}

TEST_F(TlsSocketTest, MissingCaFileIsATlsError) {
  TlsServer server(certs_->good, TlsServer::Mode::echo);
  TrustSettings trust{true, true, certs_->dir / "absent.pem"};
  EXPECT_THROW(connect("127.0.0.1", server.port(), trust), TlsError);
}

TEST_F(TlsSocketTest, ServerClosingDuringHandshakeIsAnEofError) {
  TlsServer server(certs_->good, TlsServer::Mode::close_in_handshake);
  try {
    connect("127.0.0.1", server.port(), certs_->trust());
    FAIL() << "hand-shake succeeded";
  } catch (const TlsEofError& error) {
    EXPECT_STREQ(error.what(), "EOF occurred in violation of protocol");
  } catch (const OsError& error) {
    // The close can reach us as a reset when our hello was still unread.
    EXPECT_EQ(error.error_number(), ECONNRESET) << error.what();
  }
}

TEST_F(TlsSocketTest, SilentServerTimesOutInHandshake) {
  TlsServer server(certs_->good, TlsServer::Mode::silent);
  auto start = std::chrono::steady_clock::now();
  try {
    connect("127.0.0.1", server.port(), certs_->trust(), 0.3);
    FAIL() << "hand-shake succeeded";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), "timed out");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
}

TEST_F(TlsSocketTest, TcpConnectFailuresAreToldApart) {
  const test::RefusedPort refused;
  const int closed_port = refused.port();
  try {
    TcpSocket socket;
    socket.set_timeout(2);
    socket.connect("127.0.0.1", closed_port);
    FAIL() << "connected to a closed port";
  } catch (const OsError& error) {
    EXPECT_EQ(error.error_number(), ECONNREFUSED);
    EXPECT_STREQ(error.what(), "[Errno 111] Connection refused");
  }
  TcpSocket socket;
  socket.set_timeout(2);
  EXPECT_THROW(socket.connect("no-such-host.invalid", 443), NameResolutionError);
}

TEST_F(TlsSocketTest, NonBlockingCallsTellTheirConditionApart) {
  // The server reads nothing until told, so our sends fill the buffers.
  std::atomic<bool> drain{false};
  TlsServer server(certs_->good, [&](TlsServer::Peer& peer) {
    while (!drain && !peer.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    peer.write(std::string("ok"));
    peer.wait_for_end();
  });
  auto socket = connect("127.0.0.1", server.port(), certs_->trust());
  socket->set_blocking(false);
  EXPECT_EQ(socket->timeout(), Timeout{0.0});

  try {
    socket->recv(2048);
    FAIL() << "received from a silent server";
  } catch (const WouldBlockError& error) {
    EXPECT_EQ(exception_type_name(error), "SSLWantReadError");
    EXPECT_STREQ(error.name(), "SSLWantReadError");
    EXPECT_EQ(error.kind(), WouldBlockError::Kind::want_read);
  }

  std::vector<std::uint8_t> chunk(64 * 1024, 'x');
  std::size_t sent = 0;
  bool blocked = false;
  for (int i = 0; i < 10000 && !blocked; ++i) {
    try {
      sent += socket->send(chunk);
    } catch (const WouldBlockError& error) {
      blocked = true;
      EXPECT_EQ(exception_type_name(error), "SSLWantWriteError");
      EXPECT_EQ(error.kind(), WouldBlockError::Kind::want_write);
    }
  }
  EXPECT_TRUE(blocked) << "sent " << sent << " bytes without blocking";
  EXPECT_FALSE(socket->wait_writable(0.05));
  drain = true;
  // Records without data (session tickets) can make the socket readable and still want more.
  std::string got;
  for (int i = 0; i < 100 && got.empty(); ++i) {
    EXPECT_TRUE(socket->wait_readable(5));
    try {
      got = text_of(socket->recv(2048));
    } catch (const SSLWantReadError&) {}
  }
  EXPECT_EQ(got, "ok");
}

// Records that came in one read wait inside the TLS layer, not on the descriptor: the socket
// counts as readable until they are read, and not once only part of a record is left.
TEST_F(TlsSocketTest, RecordsReadAheadCountAsReadable) {
  TlsServer server(certs_->good, [&](TlsServer::Peer& peer) {
    for (const char* record : {"first", "second", "third"}) peer.write(std::string(record));
    peer.wait_for_end();
  });
  auto socket = connect("127.0.0.1", server.port(), certs_->trust());
  socket->set_blocking(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all three have arrived
  std::string got;
  for (int i = 0; i < 10 && got.size() < 16; ++i) {
    ASSERT_TRUE(socket->wait_readable(0)) << "after \"" << got << '"';
    try {
      got += text_of(socket->recv(2048));
    } catch (const SSLWantReadError&) {}  // records without data (session tickets)
  }
  EXPECT_EQ(got, "firstsecondthird");
  EXPECT_FALSE(socket->wait_readable(0.1));
}

// try_recv answers at once even on a blocking socket: nothing yet, the bytes, then the end.
TEST_F(TlsSocketTest, TryRecvNeverWaits) {
  TlsServer server(certs_->good, [&](TlsServer::Peer& peer) {
    peer.read_exact(2);
    peer.write(std::string("hello"));
    peer.read_exact(3);
    peer.close();
  });
  auto socket = connect("127.0.0.1", server.port(), certs_->trust());
  ASSERT_EQ(socket->timeout(), Timeout{5.0});
  std::vector<std::uint8_t> buffer(2048);
  EXPECT_EQ(socket->try_recv(buffer), std::nullopt);
  socket->send_all(bytes_of("go"));
  std::string got;
  while (got.size() < 5 && socket->wait_readable(5))
    if (auto n = socket->try_recv(buffer)) got.append(buffer.begin(), buffer.begin() + static_cast<long>(*n));
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(socket->try_recv(buffer), std::nullopt);
  socket->send_all(bytes_of("bye"));
  std::optional<std::size_t> end;
  while (end != std::optional<std::size_t>(0) && socket->wait_readable(5)) end = socket->try_recv(buffer);
  EXPECT_EQ(end, std::optional<std::size_t>(0));
  socket->close();
  EXPECT_THROW(socket->try_recv(buffer), InvalidSocketError);
}

TEST_F(TlsSocketTest, PlainNonBlockingRecvIsBlockingIOError) {
  TlsServer server(certs_->good, TlsServer::Options{TlsServer::Mode::echo, {}, false});
  TcpSocket socket;
  socket.set_timeout(2);
  socket.connect("127.0.0.1", server.port());
  socket.set_timeout(0.0);
  std::vector<std::uint8_t> buffer(16);
  try {
    socket.recv(buffer);
    FAIL() << "received from an idle echo server";
  } catch (const WouldBlockError& error) {
    EXPECT_EQ(exception_type_name(error), "BlockingIOError");
    EXPECT_EQ(error.kind(), WouldBlockError::Kind::blocking_io);
  }
}

// How the server ends the connection and what the next receive gives.
TEST_F(TlsSocketTest, PeerEndsAreToldApart) {
  struct Case {
    const char* name;
    void (*end)(TlsServer::Peer&);
    int expected_errno;  // 0: a zero-byte read
  };
  const Case cases[] = {
      {"close_notify", [](TlsServer::Peer& p) { p.close(); }, 0},
      {"ragged end", [](TlsServer::Peer& p) { p.hang_up(); }, 0},
      {"reset", [](TlsServer::Peer& p) { p.reset(); }, ECONNRESET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(certs_->good, [&](TlsServer::Peer& peer) {
      peer.write(std::string("bye"));
      peer.read_exact(3);  // wait until the client read it
      c.end(peer);
    });
    auto socket = connect("127.0.0.1", server.port(), certs_->trust());
    EXPECT_EQ(read_n(*socket, 3), "bye");
    socket->send_all(bytes_of("ack"));
    std::vector<std::uint8_t> buffer(2048);
    if (c.expected_errno == 0) {
      EXPECT_EQ(socket->recv(buffer), 0u);
    } else {
      try {
        socket->recv(buffer);
        ADD_FAILURE() << "no error";
      } catch (const OsError& error) {
        EXPECT_EQ(error.error_number(), c.expected_errno);
      }
    }
  }
}

TEST_F(TlsSocketTest, RecvTimesOutInBlockingMode) {
  TlsServer server(certs_->good, TlsServer::Mode::echo);
  auto socket = connect("127.0.0.1", server.port(), certs_->trust());
  EXPECT_EQ(socket->timeout(), Timeout{5.0});  // kept from the connect
  socket->set_timeout(0.2);
  std::vector<std::uint8_t> buffer(16);
  EXPECT_THROW(socket->recv(buffer), TimeoutError);
  EXPECT_FALSE(socket->wait_readable(0.05));
}

TEST_F(TlsSocketTest, CloseMarksTheSocketAndRefusesFurtherUse) {
  TlsServer server(certs_->good, TlsServer::Mode::echo);
  auto socket = connect("127.0.0.1", server.port(), certs_->trust());
  const int fd = socket->fileno();
  EXPECT_GE(fd, 0);
  socket->close();
  EXPECT_EQ(socket->fileno(), -1);
  // The number stays taken while an owner holds the socket, so a poller never meets a reuse.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  EXPECT_TRUE(socket->is_closed());
  std::vector<std::uint8_t> buffer(16);
  EXPECT_THROW(socket->recv(buffer), InvalidSocketError);
  EXPECT_THROW(socket->send(bytes_of("x")), InvalidSocketError);
  EXPECT_THROW(socket->wait_readable(0.1), InvalidSocketError);
  EXPECT_THROW(socket->wait_writable(0.1), InvalidSocketError);
  socket->close();  // twice is harmless
  EXPECT_EQ(socket->peer_address(), (Endpoint{"127.0.0.1", server.port()}));
  socket.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // released with the last owner
}

TEST_F(TlsSocketTest, ReportsPeerCertificateAndAddresses) {
  TlsServer server(certs_->good, TlsServer::Mode::echo);
  auto socket = connect("127.0.0.1", server.port(), certs_->trust());
  EXPECT_EQ(socket->peer_address(), (Endpoint{"127.0.0.1", server.port()}));
  EXPECT_EQ(socket->local_address().host, "127.0.0.1");
  EXPECT_GT(socket->local_address().port, 0);
  EXPECT_FALSE(socket->peer_certificate_der().empty());
  EXPECT_EQ(socket->peer_certificate_pem().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(socket->version().rfind("TLSv1.", 0), 0u);
}

TEST_F(TlsSocketTest, LargeTransfersArriveWhole) {
  TlsServer server(certs_->good, TlsServer::Mode::echo);
  auto socket = connect("127.0.0.1", server.port(), certs_->trust());
  std::string payload(300 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 1024);
  std::thread writer([&] { socket->send_all(bytes_of(payload)); });
  std::string echoed = read_n(*socket, payload.size());
  writer.join();
  EXPECT_EQ(echoed, payload);
}

}  // namespace
}  // namespace korvalith::net

namespace korvalith::net {
namespace {

// A send to a connection the peer reset must fail with an error, never raise SIGPIPE.
TEST_F(TlsSocketTest, SendToResetPeerFailsWithoutSignal) {
  TlsServer server(certs_->good, [](TlsServer::Peer& peer) { peer.reset(); });
  auto socket = connect("127.0.0.1", server.port(), certs_->trust());
  ASSERT_TRUE(server.wait_accepted(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto previous = ::signal(SIGPIPE, SIG_DFL);
  bool failed = false;
  for (int i = 0; i < 50 && !failed; ++i) {
    try {
      socket->send_all(bytes_of(std::string(4096, 'x')));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } catch (const OsError& error) {
      failed = true;
      EXPECT_TRUE(error.error_number() == EPIPE || error.error_number() == ECONNRESET) << error.what();
    }
  }
  ::signal(SIGPIPE, previous);
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace korvalith::net
