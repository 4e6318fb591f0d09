#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvalith::dev_service {

// The peer closed the stream or the socket was shut down locally.
class PeerClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A server-side TLS context for one certificate and key.
class TlsContext {
 public:
  TlsContext(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* get() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

// One accepted TLS connection, used by one thread; shutdown_socket() may come from any thread
// and wakes that thread's blocked call.
class TlsConnection {
 public:
  TlsConnection(int fd, const TlsContext& context);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // The server side of the TLS hand-shake; false when it failed (text in `error`).
  bool accept(std::string& error);
  void read_exact(char* data, size_t size);
  // At least one byte, at most size.
  size_t read_some(char* data, size_t size);
  // Waits up to timeout_ms for bytes to read; true when a read would not block.
  bool wait_readable(int timeout_ms);
  void write_all(std::string_view data);
  // Sends close_notify, then closes.
  void close_gracefully();
  void shutdown_socket();
  std::string peer_address() const { return peer_address_; }

 private:
  int fd_;
  SSL* ssl_;
  std::string peer_address_;
  std::atomic<bool> shut_{false};
};

// A TCP listener on 127.0.0.1 whose accept loop runs on its own thread until stop().
class Listener {
 public:
  explicit Listener(uint16_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }
  // on_accept gets each accepted descriptor and owns it.
  void start(std::function<void(int)> on_accept);
  void stop();

 private:
  int fd_;
  uint16_t port_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Threads that serve one connection each; stop_all() shuts their sockets and joins them.
class SessionThreads {
 public:
  ~SessionThreads() { stop_all(); }
  void run(std::shared_ptr<TlsConnection> connection, std::function<void()> body);
  void stop_all();

 private:
  struct Session {
    std::shared_ptr<TlsConnection> connection;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  void reap_locked();
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<Session> sessions_;
};

}  // namespace korvalith::dev_service
