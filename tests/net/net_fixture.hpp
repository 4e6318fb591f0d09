#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "dev_service/certificates.hpp"
#include "korvalith/net/tls_socket.hpp"
#include "support/proxy_process.hpp"
#include "support/tls_server.hpp"

namespace korvalith::test {

// Two throw-away authorities: ours, trusted through the CA file, and a stranger's. Our
// authority issues a certificate for 127.0.0.1 and localhost, and one for another name only.
struct Certificates {
  std::filesystem::path dir = test::ServerProcess::make_temp_dir("korvalith-net-certs");
  dev_service::CertificateAuthority ca{dir / "ours"};
  dev_service::CertificateAuthority stranger{dir / "stranger", "stranger CA"};
  dev_service::IssuedCertificate good = ca.issue("good", "localhost", {"localhost"}, {"127.0.0.1"});
  dev_service::IssuedCertificate wrong_name = ca.issue("wrong", "wrong.example", {"wrong.example"}, {});
  dev_service::IssuedCertificate untrusted =
      stranger.issue("untrusted", "localhost", {"localhost"}, {"127.0.0.1"});

  ~Certificates() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  net::TrustSettings trust() const { return net::TrustSettings{true, true, ca.ca_file()}; }
};

inline std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Reads from a blocking socket until `n` bytes came or the stream ended.
inline std::string read_n(net::ByteStream& stream, std::size_t n) {
  std::string out;
  std::vector<std::uint8_t> buffer(4096);
  while (out.size() < n) {
    std::size_t got =
        stream.recv(std::span<std::uint8_t>(buffer.data(), std::min(buffer.size(), n - out.size())));
    if (got == 0) break;
    out.append(buffer.begin(), buffer.begin() + static_cast<long>(got));
  }
  return out;
}

// Writes `bytes` one at a time, `interval` seconds apart, until all are out or the client left.
inline void trickle(test::TlsServer::Peer& peer, const std::string& bytes, double interval) {
  for (char byte : bytes) {
    if (peer.ended() || peer.stopping()) return;
    peer.write(std::string(1, byte));
    peer.read_some(1, interval);  // the pause, which also notices the client leaving
  }
}

// A scripted HTTP proxy for a plain server (Options::tls false): takes the CONNECT request head
// and trickles `reply` back, a proxy slow or garbled on purpose.
inline test::TlsServer::Script http_proxy_answering(std::string reply, double interval = 0) {
  return [reply = std::move(reply), interval](test::TlsServer::Peer& peer) {
    peer.read_until("\r\n\r\n");
    if (interval > 0) {
      trickle(peer, reply, interval);
    } else {
      peer.write(reply);
    }
    peer.wait_for_end(5);
  };
}

}  // namespace korvalith::test
