#pragma once

// Shared pieces of the transport tests: a throw-away PKI, a real actor system with a recording
// agent for the mailboxes, and a loopback TLS peer the test drives from its own thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "dev_service/certificates.hpp"
#include "korvalith/actors/actors.hpp"
#include "korvalith/client/transport/connect.hpp"
#include "korvalith/world/http_config.hpp"
#include "support/recording_agent.hpp"
#include "support/refused_port.hpp"
#include "support/temp_folder.hpp"
#include "support/tls_server.hpp"

namespace korvalith::test {

// OpenSSL's socket BIO writes with write(2): a peer that went away would raise SIGPIPE and end
// the test process instead of failing the write.
inline const bool sigpipe_ignored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A CA, a certificate for 127.0.0.1 and localhost, and one for another name only.
struct Pki {
  korvalith::test::TempFolder dir;
  dev_service::CertificateAuthority ca{dir.path()};
  dev_service::IssuedCertificate good = ca.issue("good", "localhost", {"localhost"}, {"127.0.0.1"});
  dev_service::IssuedCertificate wrong_name = ca.issue("wrong", "wrong.example", {"wrong.example"}, {});

  world::HttpConfig trusting() const {
    world::HttpConfig config;
    config.ssl_verify = true;
    config.cacert_file = ca.ca_file().string();
    return config;
  }
};

// The "client" agent replaced by a recorder; mailboxes deliver to it.
struct Harness {
  actors::ActorSystem system;
  korvalith::test::RecordingAgent* agent = nullptr;

  Harness() {
    agent = &add_recorder(system, "client");
    system.start();
  }
  ~Harness() { system.stop(); }
  actors::Mailbox mailbox(const std::string& name) {
    return system.get_mailbox(system.agent_ref("client"), name);
  }
};

// A TLS server whose one connection the test drives: peer() waits for the connection, and the
// peer's script ends when the test calls release() (or the client ends the connection).
class ScriptedPeer {
 public:
  using Peer = korvalith::test::TlsServer::Peer;

  explicit ScriptedPeer(const dev_service::IssuedCertificate& certificate)
      : state_(std::make_shared<State>()),
        server_(certificate, korvalith::test::TlsServer::Script([state = state_](Peer& peer) {
                  std::unique_lock lock(state->mutex);
                  state->peer = &peer;
                  state->changed.notify_all();
                  state->changed.wait(lock, [&] { return state->released || peer.stopping(); });
                  state->peer = nullptr;
                  state->done = true;
                  state->changed.notify_all();
                })) {}
  ~ScriptedPeer() { release(); }

  int port() const { return server_.port(); }
  Peer& peer(double timeout = 5) {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, std::chrono::duration<double>(timeout),
                                  [&] { return state_->peer != nullptr; })) {
      throw std::runtime_error("no connection arrived");
    }
    return *state_->peer;
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

  // A connected client socket, certificate verified.
  std::shared_ptr<net::TlsSocket> connect(const Pki& pki) {
    return client::transport::create_socket("127.0.0.1", port(), std::nullopt, pki.trusting(), 5).socket;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    Peer* peer = nullptr;
    bool released = false;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  korvalith::test::TlsServer server_;
};

// Whole-text match of a log line against a pattern: '#' stands for one or more digits, '*' for
// any run of characters; everything else is literal.
inline bool matches(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (matches(text.substr(skip), pattern.substr(1))) return true;
    }
    return false;
  }
  if (pattern[0] == '#') {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    for (std::size_t take = digits; take >= 1; --take) {
      if (matches(text.substr(take), pattern.substr(1))) return true;
    }
    return false;
  }
  return !text.empty() && text[0] == pattern[0] && matches(text.substr(1), pattern.substr(1));
}

template <class Capture>
bool some_line_matches(const Capture& logs, std::string_view pattern) {
  for (const auto& line : logs.lines()) {
    if (matches(line.text, pattern)) return true;
  }
  return false;
}

}  // namespace korvalith::test
