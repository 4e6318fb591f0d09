#include "korvalith/util/get_ssl_cert.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "korvalith/util/errors.hpp"

namespace korvalith::util {

namespace {

constexpr int kTimeoutMs = 5000;

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  ERR_clear_error();
  return buffer;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void split_host_port(const std::string& text, std::string& host, std::string& port) {
  port = "443";
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos) throw RuntimeError("bad host: " + text);
    host = text.substr(1, close - 1);
    if (close + 1 < text.size() && text[close + 1] == ':') port = text.substr(close + 2);
    return;
  }
  auto colon = text.rfind(':');
  if (colon != std::string::npos && text.find(':') == colon) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  } else {
    host = text;
  }
}

void wait_for(int fd, short events, const char* what) {
  pollfd p{fd, events, 0};
  int n = ::poll(&p, 1, kTimeoutMs);
  if (n == 0) throw TimeoutError(std::string("timed out ") + what);
  if (n < 0) throw OsError(errno, std::strerror(errno));
}

int connect_to(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) throw NameResolutionError(host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  int last_errno = ECONNREFUSED;
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, kTimeoutMs);
      int err = 0;
      socklen_t len = sizeof err;
      if (n > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
      last_errno = n == 0 ? ETIMEDOUT : (err ? err : errno);
    } else {
      last_errno = errno;
    }
    ::close(fd);
  }
  if (last_errno == ETIMEDOUT) throw TimeoutError("timed out connecting to " + host + ":" + port);
  throw OsError(last_errno, host + ":" + port + ": " + std::strerror(last_errno));
}

}  // namespace

std::string get_ssl_cert(const std::string& host_port) {
  std::string host, port;
  split_host_port(host_port, host, port);
  Fd fd{connect_to(host, port)};

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) throw TlsError(openssl_error_text());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  if (!ssl) throw TlsError(openssl_error_text());
  SSL_set_fd(ssl.get(), fd.fd);
  in6_addr ignored;
  if (::inet_pton(AF_INET, host.c_str(), &ignored) != 1 && ::inet_pton(AF_INET6, host.c_str(), &ignored) != 1)
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  for (;;) {
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ) {
      wait_for(fd.fd, POLLIN, "in the TLS hand-shake");
    } else if (err == SSL_ERROR_WANT_WRITE) {
      wait_for(fd.fd, POLLOUT, "in the TLS hand-shake");
    } else {
      throw TlsError("TLS hand-shake with " + host_port + " failed: " + openssl_error_text());
    }
  }
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl.get()), &X509_free);
  if (!cert) throw TlsError(host_port + " presented no certificate");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<size_t>(size));
  SSL_shutdown(ssl.get());
  return pem;
}

}  // namespace korvalith::util
