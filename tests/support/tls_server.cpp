/*
 * Runs a small TCP or TLS server inside the test process. The constructor binds a port and starts
 * an acceptor thread, which gives each accepted socket a thread running State::handle; that does
 * the hand-shake, wraps the socket in a PlainPeer or SslPeer and echoes or runs the script. The
 * threads share State, whose stopping flag they poll, so blocking calls are kept short. The
 * destructor sets that flag and joins the acceptor before the connection threads.
 */
#include "support/tls_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <stdexcept>

namespace korvalith::test {
namespace {

using clock = std::chrono::steady_clock;

// Seconds until the deadline, zero or negative once it has passed.
double left(clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - clock::now()).count();
}
clock::time_point after(double seconds) {
  return clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
}

// Also true when the peer hung up or the socket has an error, so the next recv or accept reports
// it; false on time-out or when poll itself fails.
bool poll_in(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

void set_timeouts(int fd) {
  timeval read_timeout{0, 100'000};  // reads come back every 100 ms so the thread sees a stop
  timeval write_timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_timeout, sizeof write_timeout);
}

}  // namespace

// Shared by the acceptor, the connection threads and the test's thread. The mutex guards threads
// and pairs with changed; stopping and accepted are atomic, so they can be read without it.
struct TlsServer::State {
  Options options;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0};
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::thread> threads;
  std::thread acceptor;

  // Also runs when the TlsServer constructor throws half-way, which is why the socket and the
  // context are stored here as soon as they exist.
  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (ctx) SSL_CTX_free(ctx);
  }
  void handle(int fd);
};

namespace {

// Owns the socket. Closing sets fd_ to -1, so it is not closed a second time, when the number
// might already belong to another connection. stopping_ refers to the flag in State, which
// outlives the peer because the server joins its threads first.
class PeerBase : public TlsServer::Peer {
 public:
  PeerBase(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  ~PeerBase() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ended() const override { return ended_; }
  bool stopping() const override { return stopping_.load(); }
  void reset() override {
    if (fd_ < 0) return;
    // Linger on with zero seconds makes close drop unsent data and send a reset instead of an
    // orderly end.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
    ended_ = true;
  }
  void hang_up() override {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    // Makes the loops that check ended() finish although no read saw the client leave.
    ended_ = true;
  }

 protected:
  int fd_;
  bool ended_ = false;
  const std::atomic<bool>& stopping_;
};

class PlainPeer final : public PeerBase {
 public:
  using PeerBase::PeerBase;
  // recv returns at least every 100 ms, so the loop can look at the deadline and the stop flag
  // again. A timeout of 0 returns without reading. The buffer must not be empty: a recv of length
  // 0 gives 0, which counts as the end.
  std::size_t read_into(std::span<std::uint8_t> buffer, double timeout) override {
    auto deadline = after(timeout);
    while (fd_ >= 0 && !ended_ && !stopping() && left(deadline) > 0) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      // 0 is an orderly end and an error such as a reset ends the connection too; a time-out or an
      // interrupted call just goes round again.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended_ = true;
    }
    return 0;
  }
  void write(std::span<const std::uint8_t> bytes) override {
    while (fd_ >= 0 && !bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      // send may take just a part: if 4096 of 10000 bytes went out, the next round sends the other
      // 5904.
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
  }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
};

class SslPeer final : public PeerBase {
 public:
  SslPeer(int fd, const std::atomic<bool>& stopping, SSL* ssl) : PeerBase(fd, stopping), ssl_(ssl) {}
  // Frees the TLS state but not the socket, since SSL_set_fd does not hand over ownership; the
  // base destructor closes that afterwards.
  ~SslPeer() override { SSL_free(ssl_); }
  std::size_t read_into(std::span<std::uint8_t> buffer, double timeout) override {
    auto deadline = after(timeout);
    while (fd_ >= 0 && !ended_ && !stopping() && left(deadline) > 0) {
      std::size_t got = 0;
      // SSL_get_error also looks at the thread's error queue, so an old entry would make a plain
      // time-out look like a failure.
      ERR_clear_error();
      if (SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got) == 1) return got;
      int error = SSL_get_error(ssl_, 0);
      // WANT_READ is what the socket's receive time-out looks like from here. Anything else, the
      // client's close_notify included, is the end.
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ended_ = true;
    }
    ERR_clear_error();
    return 0;
  }
  void write(std::span<const std::uint8_t> bytes) override {
    while (fd_ >= 0 && !bytes.empty()) {
      std::size_t written = 0;
      ERR_clear_error();
      if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1) {
        int error = SSL_get_error(ssl_, 0);
        // The retry passes the same bytes again, as OpenSSL requires after an unfinished write.
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) continue;
        ERR_clear_error();
        return;
      }
      bytes = bytes.subspan(written);
    }
  }
  void close() override {
    if (fd_ < 0) return;
    // Sends close_notify and does not wait for the client's answer.
    SSL_shutdown(ssl_);
    ERR_clear_error();
    ::close(fd_);
    fd_ = -1;
  }

 private:
  SSL* ssl_;
};

}  // namespace

std::vector<std::uint8_t> TlsServer::Peer::read_some(std::size_t max, double timeout) {
  if (buffer_.size() < max) buffer_.resize(max);
  // buffer_ grows but never shrinks, so the span is cut to max: after a read of 65536,
  // read_some(1) still takes at most one byte.
  const std::size_t got = read_into(std::span<std::uint8_t>(buffer_.data(), max), timeout);
  return std::vector<std::uint8_t>(buffer_.begin(), buffer_.begin() + static_cast<long>(got));
}

std::vector<std::uint8_t> TlsServer::Peer::read_exact(std::size_t n, double timeout) {
  std::vector<std::uint8_t> out;
  auto deadline = after(timeout);
  while (out.size() < n && !ended() && left(deadline) > 0) {
    // Asks just for what is missing, so later bytes stay in the stream: with n = 10 and 4
    // received, the next read takes at most 6.
    auto chunk = read_some(n - out.size(), left(deadline));
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

std::string TlsServer::Peer::read_until(const std::string& delimiter, double timeout) {
  std::string out;
  auto deadline = after(timeout);
  while (out.find(delimiter) == std::string::npos && !ended() && left(deadline) > 0) {
    // One byte at a time, so nothing after the delimiter is consumed and a script can go on
    // reading from there.
    auto chunk = read_some(1, left(deadline));
    out.append(chunk.begin(), chunk.end());
  }
  return out;
}

void TlsServer::Peer::write(const std::string& text) {
  write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Reads and throws away what arrives, because the end of the connection shows up in a read.
void TlsServer::Peer::wait_for_end(double timeout) {
  auto deadline = after(timeout);
  std::vector<std::uint8_t> sink(65536);
  while (!ended() && !stopping() && left(deadline) > 0) read_into(sink, 0.2);
}

// Takes over fd: each path either closes it or passes it to a peer that does.
void TlsServer::State::handle(int fd) {
  set_timeouts(fd);
  const Mode mode = options.mode;
  if (mode == Mode::silent) {
    // Hold the connection open without a word until the client leaves or the server stops.
    char sink[4096];
    while (!stopping) {
      if (poll_in(fd, 100)) {
        ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      }
    }
    ::close(fd);
    return;
  }
  if (mode == Mode::close_in_handshake) {
    // Take the start of the client's hand-shake, then hang up without answering.
    auto deadline = after(5);
    // Ends when the first bytes arrive, the client leaves, the server stops or 5 seconds pass. The
    // recv after it waits 100 ms at most.
    while (!stopping && left(deadline) > 0 && !poll_in(fd, 100)) {}
    char sink[4096];
    (void)::recv(fd, sink, sizeof sink, 0);
    ::close(fd);
    return;
  }

  std::unique_ptr<Peer> peer;
  if (options.tls) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    auto deadline = after(5);
    bool ok = false;
    // A quiet client makes SSL_accept come back with WANT_READ every 100 ms, so the hand-shake is
    // tried again until it succeeds, fails, or runs out of its 5 seconds.
    while (!stopping && left(deadline) > 0) {
      ERR_clear_error();
      int rc = SSL_accept(ssl);
      if (rc == 1) {
        ok = true;
        break;
      }
      int error = SSL_get_error(ssl, rc);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
    }
    ERR_clear_error();
    if (!ok) {  // the client gave up or refused the certificate
      SSL_free(ssl);
      ::close(fd);
      return;
    }
    // From here the peer owns both ssl and fd.
    peer = std::make_unique<SslPeer>(fd, stopping, ssl);
  } else {
    peer = std::make_unique<PlainPeer>(fd, stopping);
  }

  // Set after the hand-shake, which therefore still sleeps in its reads. From now on an idle recv
  // returns at once and the loop in read_into spins.
  if (options.busy) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  if (mode == Mode::echo) {
    std::vector<std::uint8_t> data(65536);
    while (!peer->ended() && !stopping) {
      // 0 may be a mere time-out, so the loop goes by ended() and not by the count.
      const std::size_t got = peer->read_into(data, 0.2);
      if (got > 0) peer->write(std::span<const std::uint8_t>(data.data(), got));
    }
  } else if (options.script) {
    // Runs on the connection's thread, so an exception that leaves the script ends the whole
    // process.
    options.script(*peer);
  }
  // Does nothing if the script has already closed, reset or hung up.
  peer->close();
}

TlsServer::TlsServer(const dev_service::IssuedCertificate& certificate, Mode mode)
    : TlsServer(certificate, Options{mode, {}, true}) {}

TlsServer::TlsServer(const dev_service::IssuedCertificate& certificate, Script script)
    : TlsServer(certificate, Options{Mode::script, std::move(script), true}) {}

TlsServer::TlsServer(const dev_service::IssuedCertificate& certificate, Options options)
    : state_(std::make_shared<State>()) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that left must not end the test process
  state_->options = std::move(options);
  // A plain server never looks at the certificate.
  if (state_->options.tls) {
    state_->ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(state_->ctx, certificate.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(state_->ctx, certificate.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test TLS server cannot load " + certificate.cert_file.string());
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("test server: socket failed");
  state_->listen_fd = fd;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname below reads the choice back.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0)
    throw std::runtime_error("test server: bind/listen failed");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);

  // A raw pointer is enough, since the destructor joins the threads before state_ is released.
  State* state = state_.get();
  state_->acceptor = std::thread([state] {
    while (!state->stopping) {
      if (!poll_in(state->listen_fd, 100)) continue;
      int client = ::accept4(state->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Held over the count and the notify, so wait_accepted() cannot miss a connection between
      // its check and its sleep. The count rises before the hand-shake and says nothing about its
      // success.
      std::lock_guard lock(state->mutex);
      state->accepted += 1;
      state->threads.emplace_back([state, client] { state->handle(client); });
      state->changed.notify_all();
    }
  });
}

TlsServer::~TlsServer() {
  state_->stopping = true;
  // With the acceptor gone no thread can be added, so the list taken below is complete. A script
  // that ignores stopping() holds up the joins.
  state_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    threads.swap(state_->threads);
  }
  for (auto& thread : threads) thread.join();
}

int TlsServer::accepted() const { return state_->accepted.load(); }

// Counts from the start of the server, not from this call.
bool TlsServer::wait_accepted(int count, double timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::duration<double>(timeout),
                                  [&] { return state_->accepted.load() >= count; });
}

TlsServer::Script TlsServer::send_bytes(std::vector<std::uint8_t> bytes) {
  return [bytes = std::move(bytes)](Peer& peer) {
    peer.write(bytes);
    // Returning right after the write would let handle() close the connection at once.
    peer.wait_for_end();
  };
}

TlsServer::Script TlsServer::http_response(std::string response) {
  return [response = std::move(response)](Peer& peer) {
    peer.read_until("\r\n\r\n");
    // The script returns here and handle() closes the peer, so the client sees the end of the
    // stream after the response.
    peer.write(response);
  };
}

}  // namespace korvalith::test
