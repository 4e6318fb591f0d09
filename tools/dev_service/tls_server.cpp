/*
 * Provides the blocking TLS sockets and threads under both servers. A Listener accepts connections
 * on loopback in its own thread and hands each descriptor to a callback, TlsConnection wraps a
 * descriptor in OpenSSL, and SessionThreads runs a body per connection on a separate thread.
 * Stopping relies on shutting sockets down: a blocked read or write then fails as PeerClosed, the
 * body unwinds and its thread can be joined.
 */
#include "dev_service/tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvalith::dev_service {

namespace {

// Empties OpenSSL's error queue for the calling thread and joins its entries, so it must run
// before other OpenSSL calls can disturb the queue.
std::string ssl_errors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "no detail" : text;
}

}  // namespace

TlsContext::TlsContext(const std::filesystem::path& cert_file, const std::filesystem::path& key_file)
    : ctx_(SSL_CTX_new(TLS_server_method())) {
  if (!ctx_) throw std::runtime_error("SSL_CTX_new: " + ssl_errors());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::string errors = ssl_errors();
    // The destructor does not run when a constructor throws, so the context is freed by hand.
    SSL_CTX_free(ctx_);
    throw std::runtime_error("server certificate: " + errors);
  }
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

// Takes ownership of fd, which the destructor closes. Only an IPv4 peer gets an address text.
TlsConnection::TlsConnection(int fd, const TlsContext& context) : fd_(fd), ssl_(SSL_new(context.get())) {
  SSL_set_fd(ssl_, fd_);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      address.ss_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    peer_address_ = text;
  }
}

TlsConnection::~TlsConnection() {
  SSL_free(ssl_);
  ::close(fd_);
}

bool TlsConnection::accept(std::string& error) {
  // Errors left by an earlier call on this thread would otherwise be mixed into this one's result.
  ERR_clear_error();
  if (SSL_accept(ssl_) == 1) return true;
  error = ssl_errors();
  return false;
}

// Blocks for at least one byte and may return fewer than `size`. Every kind of ending, orderly or
// not, is reported as PeerClosed.
size_t TlsConnection::read_some(char* data, size_t size) {
  if (shut_) throw PeerClosed("socket shut down");
  size_t n = 0;
  ERR_clear_error();
  int rc = SSL_read_ex(ssl_, data, size, &n);
  if (rc != 1) {
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_ZERO_RETURN) throw PeerClosed("peer closed the TLS stream");
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL)
      throw PeerClosed("connection ended: " + ssl_errors());
    throw PeerClosed("read failed");
  }
  return n;
}

void TlsConnection::read_exact(char* data, size_t size) {
  size_t got = 0;
  while (got < size) got += read_some(data + got, size - got);
}

bool TlsConnection::wait_readable(int timeout_ms) {
  // Bytes OpenSSL has already decrypted are invisible to poll, which could wait out its time-out
  // although data is at hand.
  if (SSL_pending(ssl_) > 0) return true;
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, timeout_ms);
  // Hang-ups count as readable, so the following read reports them; time-outs and poll errors both
  // give false.
  return n > 0;
}

void TlsConnection::write_all(std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    if (shut_) throw PeerClosed("socket shut down");
    size_t n = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_, data.data() + sent, data.size() - sent, &n) != 1)
      throw PeerClosed("write failed: " + ssl_errors());
    sent += n;
  }
}

// Sends close_notify without waiting for the peer's, then shuts the socket down. After
// shutdown_socket() no close_notify is sent.
void TlsConnection::close_gracefully() {
  if (!shut_) SSL_shutdown(ssl_);
  shutdown_socket();
}

// Wakes a thread blocked on this socket but leaves the descriptor open until the destructor, so
// its number cannot be reused while that thread still holds it.
void TlsConnection::shutdown_socket() {
  shut_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

Listener::Listener(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(0) {
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0) {
    // Saved first because close() may overwrite errno.
    int err = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("bind/listen on 127.0.0.1: ") + std::strerror(err));
  }
  // Port 0 lets the system choose, so the real port is read back.
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

Listener::~Listener() {
  stop();
  ::close(fd_);
}

// on_accept runs on the listener's thread and takes over the descriptor; while it runs, no other
// connection is accepted.
void Listener::start(std::function<void(int)> on_accept) {
  thread_ = std::thread([this, on_accept = std::move(on_accept)] {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stopping_ when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (stopping_) {
        ::close(fd);
        break;
      }
      // Replies are small and answered at once; Nagle's wait would add tens of ms per step.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      on_accept(fd);
    }
  });
}

// May be called repeatedly, but not from on_accept, where the thread would join itself. start()
// does not clear stopping_, so listening again takes a new Listener.
void Listener::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void SessionThreads::run(std::shared_ptr<TlsConnection> connection, std::function<void()> body) {
  // Held until the session is stored, so stop_all() either finds the session in the list or makes
  // run() see stopped_.
  std::lock_guard lock(mutex_);
  reap_locked();
  if (stopped_) return;  // the connection closes when the last owner lets go
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([body = std::move(body), done] {
    // A write to a peer that went away gives EPIPE instead of killing the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // An exception leaving a thread function would terminate the process.
    try {
      body();
    } catch (...) {}
    *done = true;
  });
  sessions_.push_back(Session{std::move(connection), done, std::move(thread)});
}

// Needs mutex_ held. Setting `done` is the thread's last step, so the join hardly waits.
void SessionThreads::reap_locked() {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (*it->done) {
      it->thread.join();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void SessionThreads::stop_all() {
  std::vector<Session> sessions;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    sessions.swap(sessions_);
  }
  // All sockets are shut down before the first join, so the sessions wind down together instead of
  // one after another.
  for (auto& s : sessions) s.connection->shutdown_socket();
  for (auto& s : sessions) s.thread.join();
}

}  // namespace korvalith::dev_service
