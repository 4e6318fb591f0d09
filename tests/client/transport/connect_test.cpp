/*
 * Drives create_socket against TLS servers started in the test, a refused port and an unknown
 * name, then runs create_socket_thread and reads the message it posts. Failing attempts go through
 * caught, which turns a throw into an exception_ptr, so one error can be checked for its type, its
 * text and its error number in turn. The socket tests take certificates and trust settings from a
 * Pki, and the thread tests add a harness whose agent records the posted payload. Two plain tests
 * work out proxy endpoints and trust settings without making a connection.
 */
#include "korvalith/client/transport/connect.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/transport/transport_fixture.hpp"
#include "korvalith/client/connection/definitions.hpp"
#include "korvalith/client/transport/errors.hpp"
#include "korvalith/client/transport/frames.hpp"
#include "korvalith/net/connector.hpp"
#include "korvalith/net/http_client.hpp"
#include "korvalith/util/clocks.hpp"

namespace korvalith::client::transport {
namespace {

using korvalith::test::TlsServer;
using test::Pki;
using test::RefusedPort;

// Runs f and hands back what it threw, or nullptr when it returned normally. The exception_ptr
// keeps the exception alive after the handler ends, so a test can rethrow it more than once.
template <class F>
std::exception_ptr caught(F&& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Rethrows to get at what(), so the pointer must not be null: rethrowing a null exception_ptr is
// undefined. An exception not derived from std::exception passes through to the caller.
std::string text_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

class CreateSocket : public ::testing::Test {
 protected:
  Pki pki;
};

TEST_F(CreateSocket, VerifiedConnectionCarriesFramesBothWays) {
  TlsServer server(pki.good, TlsServer::Mode::echo);
  // Both spellings must give the same endpoint below: it holds the numeric address connected to,
  // not the name asked for.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    ConnectedSocket connected = create_socket(host, server.port(), std::nullopt, pki.trusting(), 5);
    ASSERT_TRUE(connected.socket);
    EXPECT_EQ(connected.endpoint_address, (EndpointAddress{"127.0.0.1", server.port()}));
    EXPECT_EQ(connected.socket->timeout(), 5.0);  // keeps the blocking time-out
    Frame frame = frame_message("HEARTBEAT", Json::array());
    Bytes bytes = frame.header;
    bytes.insert(bytes.end(), frame.body.begin(), frame.body.end());
    connected.socket->send_all(bytes);
    // Header and body went out as one run of 8 + 33 = 41 bytes. The buffer has the same size, so
    // the whole echo has to arrive before the comparison.
    Bytes back(bytes.size());
    connected.socket->recv_exact(back);
    EXPECT_EQ(back, bytes);
    connected.socket->close();
  }
}

// One row of the trust table: which certificate the server shows, whether the client gets the CA
// file, whether it verifies, and whether the connection must come up.
struct TrustCase {
  const char* name;
  bool wrong_name_certificate;
  bool trust_ca;
  bool ssl_verify;
  bool succeeds;
};

TEST_F(CreateSocket, VerificationFollowsTheHttpTrustSettings) {
  // With verification on, CA and name must both fit: rows two and three break one each and fail.
  // With it off, row four passes in spite of an unknown CA, and row five in spite of a wrong name
  // as well.
  const std::vector<TrustCase> cases = {
      {"trusted CA, matching address", false, true, true, true},
      {"unknown CA", false, false, true, false},
      {"certificate for another name", true, true, true, false},
      {"verify off, unknown CA", false, false, false, true},
      {"verify off, other name", true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The certificate is fixed when the server is built, so each row gets a server of its own,
    // destroyed at the end of the pass.
    TlsServer server(c.wrong_name_certificate ? pki.wrong_name : pki.good, TlsServer::Mode::echo);
    world::HttpConfig config;
    config.ssl_verify = c.ssl_verify;
    if (c.trust_ca) config.cacert_file = pki.ca.ca_file().string();
    // Closing inside the lambda serves the rows that connect; in the others create_socket throws
    // before there is a socket to close.
    auto error =
        caught([&] { create_socket("127.0.0.1", server.port(), std::nullopt, config, 5).socket->close(); });
    if (c.succeeds) {
      // The streamed text is evaluated only if the comparison fails, so text_of is not called with
      // the null pointer of a good row.
      EXPECT_EQ(error, nullptr) << text_of(error);
      continue;
    }
    ASSERT_NE(error, nullptr);
    // The TLS client's own error, unchanged.
    EXPECT_THROW(std::rethrow_exception(error), TlsError);
    // EXPECT_THROW also accepts derived types, so the two checks together require one error that
    // handlers for TlsError and for net::TlsVerifyError both catch.
    EXPECT_THROW(std::rethrow_exception(error), net::TlsVerifyError);
    EXPECT_FALSE(text_of(error).empty());
  }
}

TEST_F(CreateSocket, PeerClosingDuringTheHandshakeIsAnEofConnectionError) {
  TlsServer server(pki.good, TlsServer::Mode::close_in_handshake);
  auto error = caught([&] { create_socket("127.0.0.1", server.port(), std::nullopt, pki.trusting(), 5); });
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(text_of(error), "SSLEOFError following connection");
  EXPECT_THROW(std::rethrow_exception(error), ConnectionError);
}

TEST_F(CreateSocket, RefusedPortNamesHostAndPort) {
  const RefusedPort refused;
  const int port = refused.port();
  auto error = caught([&] { create_socket("127.0.0.1", port, std::nullopt, pki.trusting(), 5); });
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(text_of(error),
            "ECONNREFUSED 127.0.0.1:" + std::to_string(port) + " actively refused connection");
  // A handler is needed here because error_number() is read from the typed object. An exception of
  // another type would leave the test body, which GoogleTest reports as a failure.
  try {
    std::rethrow_exception(error);
  } catch (const ConnectionError& e) {
    EXPECT_EQ(e.error_number(), ECONNREFUSED);
  }
}

TEST_F(CreateSocket, UnresolvableNameHasTheFixedText) {
  // The .invalid domain is reserved for names that do not resolve, so the lookup fails and port
  // 443 is never contacted.
  auto error = caught([&] { create_socket("no-such-host.invalid", 443, std::nullopt, pki.trusting(), 5); });
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(text_of(error), "unable to determine ip address of remote server");
  EXPECT_THROW(std::rethrow_exception(error), NameResolutionError);
}

TEST_F(CreateSocket, SilentServerTimesOutWithOneDecimal) {
  TlsServer server(pki.good, TlsServer::Mode::silent);
  // The clock is read on both sides of the call so that the seconds printed in the message can be
  // held against the time really spent.
  const double before = monotonic();
  auto error = caught([&] { create_socket("127.0.0.1", server.port(), std::nullopt, pki.trusting(), 0.3); });
  const double waited = monotonic() - before;
  ASSERT_NE(error, nullptr);
  EXPECT_THROW(std::rethrow_exception(error), TimeoutError);
  const std::string text = text_of(error);
  ASSERT_TRUE(test::matches(text, "socket connect timeout after #.#s")) << text;
  // The words before the number take 29 characters and the closing "s" one more. For "socket
  // connect timeout after 0.3s", 33 characters long, this takes 33 - 30 = 3 characters from
  // position 29: "0.3".
  const std::string number = text.substr(29, text.size() - 30);
  ASSERT_EQ(number[number.size() - 2], '.') << "one decimal: " << text;
  const double shown = std::stod(number);
  // The number shown may not be below the time-out. Rounding to one decimal can lift it by up to
  // 0.05: a wait of 0.36 s may be shown as 0.4, which is within 0.41.
  EXPECT_GE(shown, 0.3);
  EXPECT_LE(shown, waited + 0.05);
}

// A relay in front of a real TLS server that passes the client's bytes at once and the server's
// back `chunk` bytes every `interval` seconds: a peer that keeps the hand-shake alive with a few
// bytes now and then.
TlsServer::Script trickling_relay(int upstream_port, std::size_t chunk, double interval) {
  // The captures are copies because the script runs after this function has returned and its
  // parameters are gone.
  return [=](TlsServer::Peer& peer) {
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(upstream_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(upstream);
      return;
    }
    std::string pending;
    double next = monotonic();
    while (!peer.ended() && !peer.stopping()) {
      // The short wait for client bytes also paces the loop, as the upstream recv below does not
      // block. MSG_NOSIGNAL makes a send to a closed upstream return an error instead of raising
      // SIGPIPE, which would end the test process.
      auto from_client = peer.read_some(65536, 0.01);
      if (!from_client.empty()) ::send(upstream, from_client.data(), from_client.size(), MSG_NOSIGNAL);
      char buffer[4096];
      // The result is -1 when nothing is waiting and 0 once the upstream has closed. Both leave
      // pending as it is and the loop goes on, so bytes already held still reach the client.
      ssize_t n = ::recv(upstream, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) pending.append(buffer, static_cast<std::size_t>(n));
      // At most one chunk leaves per interval, the first without delay because next starts at the
      // current time. With a chunk of 150 and 400 bytes pending the pieces are 150, 150 and 100,
      // since substr and erase both stop at the end of the string.
      if (!pending.empty() && monotonic() >= next) {
        peer.write(pending.substr(0, chunk));
        pending.erase(0, chunk);
        next = monotonic() + interval;
      }
    }
    ::close(upstream);
  };
}

// Every wait of the hand-shake came in time, the whole of it did not: the hand-shake has the
// one time-out, and the user sees its text.
TEST_F(CreateSocket, TricklingHandshakeTimesOutAfterTheOneTimeOut) {
  // Declared before the relay, which needs its port. Destruction runs in reverse, so the relay
  // goes while its upstream still exists.
  TlsServer server(pki.good, TlsServer::Mode::echo);
  // Gaps of 0.5 s stay below the 1 s time-out, so a limit on each single wait would not fire.
  // Pieces can leave at about 0, 0.5 and 1 s, which is some 450 bytes at most in the time allowed.
  TlsServer relay(
      pki.good, TlsServer::Options{TlsServer::Mode::script, trickling_relay(server.port(), 150, 0.5), false});
  auto error = caught(
      [&] { create_socket("127.0.0.1", relay.port(), std::nullopt, pki.trusting(), 1).socket->close(); });
  ASSERT_NE(error, nullptr) << "a hand-shake of several seconds was accepted with a 1 s time-out";
  EXPECT_THROW(std::rethrow_exception(error), TimeoutError);
  const std::string text = text_of(error);
  EXPECT_TRUE(test::matches(text, "socket connect timeout after #.#s")) << text;
}

// Counts the entries of /proc/self/fd, so it needs Linux. The iterator itself holds that directory
// open while it runs, which makes each result one too high; comparing two results cancels this
// out.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A client that retries for hours must not lose a descriptor per failed attempt.
TEST_F(CreateSocket, FailedAttemptsCloseTheirSocket) {
  TlsServer closing(pki.good, TlsServer::Mode::close_in_handshake);
  TlsServer silent(pki.good, TlsServer::Mode::silent);
  TlsServer unknown_name(pki.wrong_name, TlsServer::Mode::echo);
  const RefusedPort refusing;
  const int refused = refusing.port();
  struct Case {
    const char* name;
    int port;
    double timeout;
  };
  const std::vector<Case> cases = {
      {"refused", refused, 5},
      {"closed in the hand-shake", closing.port(), 5},
      {"certificate for another name", unknown_name.port(), 5},
      {"time-out", silent.port(), 0.2},
  };
  auto attempt_all = [&](int attempts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (int attempt = 0; attempt < attempts; ++attempt) {
        EXPECT_NE(
            caught([&] { create_socket("127.0.0.1", c.port, std::nullopt, pki.trusting(), c.timeout); }),
            nullptr);
      }
    }
  };
  attempt_all(1);  // whatever the libraries open once and keep is not a leak
  // The servers already run at this point, so their listening sockets are in both counts. Five
  // rounds of four cases make 20 failed attempts; losing one descriptor in each would leave the
  // second count 20 higher.
  const std::size_t before = open_descriptors();
  attempt_all(5);
  // The servers close their ends on their own threads; give them a moment.
  std::size_t after = open_descriptors();
  // Polls for up to 100 x 20 ms = 2 s and stops as soon as the count is back down. A real leak
  // keeps it up, uses the full two seconds and fails below.
  for (int i = 0; i < 100 && after > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = open_descriptors();
  }
  // Fewer is accepted too: the first count may have included server ends of the warm-up round that
  // were closed later.
  EXPECT_LE(after, before);
}

TEST(EndpointFromProxyReport, BytesHostsAreDecodedOrReplaced) {
  struct Case {
    net::ProxyBoundAddress reported;
    EndpointAddress expected;
  };
  const std::vector<Case> cases = {
      {{"0.0.0.0", true, 0}, {"0.0.0.0", 0}},
      {{"10.1.2.3", false, 8443}, {"10.1.2.3", 8443}},
      {{"h\xc3\xb6st", true, 1}, {"h\xc3\xb6st", 1}},
      {{"\xff\xfe", true, 7}, {"0.0.0.0", 7}},
      {{"\xc3", true, 7}, {"0.0.0.0", 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported.host);
    EXPECT_EQ(endpoint_from_proxy_report(c.reported), c.expected);
  }
}

TEST(TrustSettings, AreThoseOfTheHttpRequests) {
  struct Case {
    const char* name;
    bool ssl_verify;
    std::optional<std::string> cacert_file;
    std::optional<std::filesystem::path> expected_ca_file;
  };
  const std::vector<Case> cases = {
      {"verify off, extra file", false, "/tmp/ca.pem", std::filesystem::path("/tmp/ca.pem")},
      {"verify on, extra file", true, "/tmp/ca.pem", std::filesystem::path("/tmp/ca.pem")},
      {"no file: system store only", true, std::nullopt, std::nullopt},
      {"empty file setting: system store only", true, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world::HttpConfig config;
    config.ssl_verify = c.ssl_verify;
    config.cacert_file = c.cacert_file;
    net::TrustSettings trust = net::trust_settings(config);
    EXPECT_EQ(trust.verify, c.ssl_verify);
    // The system store stays on even in the rows that name a file, so a configured CA file does
    // not replace it.
    EXPECT_TRUE(trust.system_store);
    EXPECT_EQ(trust.ca_file, c.expected_ca_file);
    // Compares the whole settings object with the one the HTTP client would use, so a change made
    // to only one of the two paths shows up here.
    EXPECT_EQ(trust, net::http_options(config).trust);
  }
}

TEST_F(CreateSocket, EmptyCertificateFileSettingFallsBackToTheSystemStore) {
  // The HTTP requests treat an empty setting as none; the server connection must as well
  // (here: the throw-away CA is unknown to the system store, so verification fails as a
  // verification error, not as an unreadable file).
  TlsServer server(pki.good, TlsServer::Mode::echo);
  world::HttpConfig config;
  config.ssl_verify = true;
  config.cacert_file = "";
  auto error = caught([&] { create_socket("127.0.0.1", server.port(), std::nullopt, config, 5); });
  ASSERT_NE(error, nullptr);
  EXPECT_THROW(std::rethrow_exception(error), net::TlsVerifyError) << text_of(error);
  // The same server and file setting now connect, which shows that the failure above came from
  // verifying the certificate and not from loading the settings.
  config.ssl_verify = false;
  EXPECT_NO_THROW(create_socket("127.0.0.1", server.port(), std::nullopt, config, 5).socket->close());
}

// Runs the connect thread and returns what it posted to the agent.
ConnectingCompletePayload run_connect_thread(test::Harness& harness, const std::string& host, int port,
                                             const std::optional<world::Proxy>& proxy,
                                             const world::HttpConfig& config) {
  // std::thread copies its arguments, so the detached thread does not depend on the references
  // passed in here. Nothing joins it; its result comes back only through the mailbox.
  std::thread(create_socket_thread, "conn-1", host, port, proxy,
              harness.mailbox("listener-mailbox-for-client-conn-1"), config, 10.0)
      .detach();
  auto message = harness.agent->wait_for(connection::ClientEvents::CONNECTING_COMPLETE, 20);
  // Throws because GoogleTest's fatal assertions work only in functions returning void, and there
  // is no payload to return.
  if (!message) throw std::runtime_error("nothing posted");
  EXPECT_EQ(message->sender, "listener-mailbox-for-client-conn-1");
  return payload_as<ConnectingCompletePayload>(message->payload);
}

// Each test gets its own harness, so messages recorded by one test cannot be counted in another.
class CreateSocketThread : public ::testing::Test {
 protected:
  Pki pki;
  test::Harness harness;

  ConnectingCompletePayload run(const std::string& host, int port, const std::optional<world::Proxy>& proxy,
                                const world::HttpConfig& config) {
    return run_connect_thread(harness, host, port, proxy, config);
  }
};

TEST_F(CreateSocketThread, PostsSuccessOnceWithSocketAndEndpoint) {
  TlsServer server(pki.good, TlsServer::Mode::echo);
  const double before = monotonic();
  ConnectingCompletePayload payload = run("127.0.0.1", server.port(), std::nullopt, pki.trusting());
  EXPECT_EQ(payload.connecting_id, "conn-1");
  // Holds only if start is read from the same monotonic() clock, after the test began.
  EXPECT_GE(payload.start, before);
  EXPECT_EQ(payload.msg, "Success");
  EXPECT_TRUE(payload.success);
  // std::get throws if ret holds an error instead of a socket, so a wrong alternative fails the
  // test here.
  auto& connected = std::get<ConnectedSocket>(payload.ret);
  EXPECT_EQ(connected.endpoint_address, (EndpointAddress{"127.0.0.1", server.port()}));
  connected.socket->close();
  // Leaves time for a wrong second post to arrive; counting at once could miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(harness.agent->count(connection::ClientEvents::CONNECTING_COMPLETE), 1u);
}

TEST_F(CreateSocketThread, PostsFailuresWithTheErrorItself) {
  struct Case {
    const char* name;
    std::optional<world::Proxy> proxy;
    std::string expected;
  };
  const RefusedPort refused;
  const int port = refused.port();
  const std::vector<Case> cases = {
      {"refused", std::nullopt,
       "ECONNREFUSED 127.0.0.1:" + std::to_string(port) + " actively refused connection"},
      // proxy.socks() fails before the connect: not mapped.
      {"bad proxy record", world::Proxy{"gopher", "127.0.0.1", "8080", std::nullopt}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A system per case: the recorded copies of the error then outlive the agent's thread.
    test::Harness own;
    ConnectingCompletePayload payload = run_connect_thread(own, "127.0.0.1", port, c.proxy, pki.trusting());
    EXPECT_FALSE(payload.success);
    const auto& error = std::get<std::exception_ptr>(payload.ret);
    // Must come before text_of, which cannot take a null pointer.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(payload.msg, text_of(error));
    // Rows with a fixed text are compared with it. The row without one carries a proxy, so the
    // dereference of c.proxy below is valid, and its text is taken from calling socks() again
    // directly.
    if (!c.expected.empty()) {
      EXPECT_EQ(payload.msg, c.expected);
    } else {
      EXPECT_THROW(std::rethrow_exception(error), RuntimeError);
      auto socks_error = caught([&] { c.proxy->socks(); });
      EXPECT_EQ(payload.msg, text_of(socks_error));
    }
  }
}

}  // namespace
}  // namespace korvalith::client::transport
