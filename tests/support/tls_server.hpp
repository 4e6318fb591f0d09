#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dev_service/certificates.hpp"

namespace korvalith::test {

// A loopback server for client tests: listens on 127.0.0.1, port chosen by the system, and
// handles every accepted connection on its own thread as its mode says. Stopped and joined by
// the destructor.
class TlsServer {
 public:
  enum class Mode {
    echo,                // hand-shake, then send back whatever arrives
    close_in_handshake,  // read the first bytes of the hand-shake, then close the connection
    silent,              // accept and never answer, not even the hand-shake
    script,              // hand-shake (unless plain), then run the script
  };

  // The server's side of one connection (TLS, or plain TCP for a plain server).
  class Peer {
   public:
    virtual ~Peer() = default;
    // Some bytes into `buffer`, waiting up to timeout seconds; 0 on time-out or end. A reader that
    // keeps one buffer costs nothing per read beyond the receive itself.
    virtual std::size_t read_into(std::span<std::uint8_t> buffer, double timeout = 5) = 0;
    // Some bytes (at most max), waiting up to timeout seconds; empty on time-out or end.
    std::vector<std::uint8_t> read_some(std::size_t max = 65536, double timeout = 5);
    // Exactly n bytes, or fewer when the stream ended or timeout passed.
    std::vector<std::uint8_t> read_exact(std::size_t n, double timeout = 5);
    // Bytes up to and including `delimiter` (for HTTP heads); what came, if it never did.
    std::string read_until(const std::string& delimiter, double timeout = 5);
    virtual void write(std::span<const std::uint8_t> bytes) = 0;
    void write(const std::string& text);
    // Closes cleanly (TLS close_notify first).
    virtual void close() = 0;
    // Closes with a TCP reset (SO_LINGER 0).
    virtual void reset() = 0;
    // Closes the TCP connection without the TLS close_notify (a ragged end).
    virtual void hang_up() = 0;
    // True once the client closed or reset the connection (a read saw the end).
    virtual bool ended() const = 0;
    // True once the server is stopping: scripts that wait should end.
    virtual bool stopping() const = 0;
    // Waits until the client ends the connection or the server stops (at most timeout).
    void wait_for_end(double timeout = 30);

   private:
    std::vector<std::uint8_t> buffer_;  // reused by read_some
  };
  using Script = std::function<void(Peer&)>;

  struct Options {
    Mode mode = Mode::echo;
    Script script;    // for Mode::script
    bool tls = true;  // false: plain TCP (for http:// and proxy tests)
    // Reads and writes after the hand-shake spin instead of sleeping: a benchmark's peer whose
    // own wake-ups would otherwise be part of every figure.
    bool busy = false;
  };

  TlsServer(const dev_service::IssuedCertificate& certificate, Options options);
  TlsServer(const dev_service::IssuedCertificate& certificate, Mode mode);
  TlsServer(const dev_service::IssuedCertificate& certificate, Script script);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  int accepted() const;
  // Waits until `count` connections were accepted (at most timeout seconds).
  bool wait_accepted(int count, double timeout = 5) const;

  // Script that sends these bytes once the hand-shake is done, then waits for the client to
  // close (or the server to stop).
  static Script send_bytes(std::vector<std::uint8_t> bytes);
  // Script that reads one HTTP request head and answers with this full response text.
  static Script http_response(std::string response);

  struct State;

 private:
  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace korvalith::test
