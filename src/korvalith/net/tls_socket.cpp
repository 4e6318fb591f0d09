#include "korvalith/net/tls_socket.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "korvalith/net/errors.hpp"
#include "korvalith/net/os_error.hpp"

namespace korvalith::net {
namespace {

// Text of the oldest error on this thread's OpenSSL queue, in the form "[SSL] reason".
std::string openssl_error_text(unsigned long code) {
  if (code == 0) return "[SSL] unknown error";
  const char* reason = ERR_reason_error_string(code);
  const char* library = ERR_lib_error_string(code);
  std::string text = "[";
  text += library ? library : "SSL";
  text += "] ";
  text += reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
  return text;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

std::shared_ptr<SSL_CTX> build_context(const TrustSettings& trust) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), CtxDeleter{});
  if (!ctx) throw TlsError(openssl_error_text(ERR_get_error()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_clear_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  // A record is read with one system call, not one for its header and one for the rest.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  if (trust.verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (trust.system_store && SSL_CTX_set_default_verify_paths(ctx.get()) != 1) ERR_clear_error();
    if (trust.ca_file) {
      if (SSL_CTX_load_verify_locations(ctx.get(), trust.ca_file->c_str(), nullptr) != 1) {
        unsigned long code = ERR_get_error();
        ERR_clear_error();
        throw TlsError("cannot load the CA file " + trust.ca_file->string() + ": " +
                       openssl_error_text(code));
      }
    }
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  return ctx;
}

// Loading the system store takes tens of milliseconds, paid by discovery and by the connect of
// every attempt; the last context is kept and shared (an SSL_CTX serves many connections). A CA
// file's modification time and size are part of the key, so a replaced file is read again.
std::shared_ptr<SSL_CTX> make_context(const TrustSettings& trust) {
  struct Key {
    TrustSettings trust;
    std::int64_t modified = 0;
    std::uintmax_t size = 0;
    bool operator==(const Key&) const = default;
  };
  Key key{trust};
  if (trust.verify && trust.ca_file) {
    std::error_code error;
    key.modified = std::filesystem::last_write_time(*trust.ca_file, error).time_since_epoch().count();
    if (!error) key.size = std::filesystem::file_size(*trust.ca_file, error);
    if (error) return build_context(trust);  // loading it gives the error text
  }
  static std::mutex mutex;
  static std::optional<Key> cached_key;
  static std::shared_ptr<SSL_CTX> cached;
  {
    std::lock_guard lock(mutex);
    if (cached_key == key) return cached;
  }
  auto ctx = build_context(trust);
  std::lock_guard lock(mutex);
  cached_key = key;
  cached = ctx;
  return ctx;
}

TlsVerifyError::Reason verify_reason(long result) {
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return TlsVerifyError::Reason::unknown_ca;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return TlsVerifyError::Reason::hostname_mismatch;
    default: return TlsVerifyError::Reason::other;
  }
}

constexpr double no_limit = -1.0;

// A socket BIO that sends with MSG_NOSIGNAL: a write to a reset connection must give EPIPE,
// not a SIGPIPE that ends the process.
struct BioState {
  int fd;
  bool eof = false;
};

int bio_write(BIO* bio, const char* data, int length) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(state->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int length) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(state->fd, data, static_cast<std::size_t>(length), 0);
  if (n == 0) state->eof = true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

int bio_puts(BIO* bio, const char* text) { return bio_write(bio, text, static_cast<int>(std::strlen(text))); }

long bio_ctrl(BIO* bio, int command, long, void*) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return state && state->eof ? 1 : 0;
    default: return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO* bio) {
  delete static_cast<BioState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* nosignal_socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "korvalith socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_puts(m, bio_puts);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

BIO* make_socket_bio(int fd) {
  BIO* bio = BIO_new(nosignal_socket_method());
  if (!bio) throw TlsError(openssl_error_text(ERR_get_error()));
  BIO_set_data(bio, new BioState{fd});
  return bio;
}

}  // namespace

struct TlsSocket::Impl {
  DescriptorPtr fd;
  std::shared_ptr<SSL_CTX> ctx;  // shared with other connections of the same trust settings
  std::unique_ptr<SSL, SslDeleter> ssl;
  mutable std::mutex mutex;               // held for each SSL call, never while waiting
  std::atomic<double> timeout{no_limit};  // no_limit, 0 (non-blocking) or seconds
  // The last read wanted more bytes: what the TLS layer holds is part of a record only.
  std::atomic<bool> partial_record{false};

  // Outcome of one SSL call made under the mutex.
  struct Step {
    int ssl_error = SSL_ERROR_NONE;
    int sys_errno = 0;
    unsigned long error_code = 0;
  };

  // Waits as the current mode says, for the condition the TLS layer asked for (SSL_ERROR_SYSCALL:
  // the descriptor would block in a direction not told, so either readiness will do).
  void wait_for(int ssl_error) { wait_for(ssl_error, timeout.load()); }
  // The same with a time-out of its own for this wait (no_limit, 0 or seconds).
  void wait_for(int ssl_error, double t) {
    if (t == 0.0) {
      if (ssl_error == SSL_ERROR_WANT_READ) throw SSLWantReadError();
      if (ssl_error == SSL_ERROR_WANT_WRITE) throw SSLWantWriteError();
      throw BlockingIOError();
    }
    short events = ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    if (ssl_error == SSL_ERROR_SYSCALL) events = POLLIN | POLLOUT;
    if (!wait_ready(fd->fd(), events, t)) throw TimeoutError("timed out");
  }

  void check_open() const {
    if (fd->is_shut_down()) throw InvalidSocketError();
  }

  // One SSL_read_ex or SSL_write_ex under the mutex; false, with the step filled, on failure.
  template <class Call>
  bool io_call(Call call, Step& step) {
    std::lock_guard lock(mutex);
    ERR_clear_error();
    errno = 0;
    if (call(ssl.get()) == 1) return true;
    step.ssl_error = SSL_get_error(ssl.get(), 0);
    step.sys_errno = errno;
    step.error_code = ERR_peek_error();
    ERR_clear_error();
    return false;
  }

  // The failures that sending and receiving treat alike: true when the call would block now;
  // throws for an operating-system error or a socket closed under us.
  bool would_block_or_throw(const Step& step) {
    if (step.ssl_error == SSL_ERROR_WANT_READ || step.ssl_error == SSL_ERROR_WANT_WRITE) return true;
    if (step.ssl_error == SSL_ERROR_SYSCALL) {
      if (step.sys_errno == EAGAIN || step.sys_errno == EWOULDBLOCK) return true;
      if (step.sys_errno != 0) throw_os_error(step.sys_errno);
      if (fd->is_shut_down()) throw InvalidSocketError();
    }
    return false;
  }

  // True once the wait the TLS layer asked for is over (call again); throws as above.
  bool wait_or_throw(const Step& step) {
    if (!would_block_or_throw(step)) return false;
    wait_for(step.ssl_error);  // SSL_ERROR_SYSCALL here: either readiness will do
    return true;
  }

  bool read_call(std::span<std::uint8_t> data, std::size_t& got, Step& step) {
    const bool read =
        io_call([&](SSL* ssl) { return SSL_read_ex(ssl, data.data(), data.size(), &got); }, step);
    partial_record = !read && step.ssl_error == SSL_ERROR_WANT_READ;
    return read;
  }

  // A receive that read nothing and would not block: 0 for the peer's close, else throws.
  std::size_t receive_end(const Step& step) const {
    switch (step.ssl_error) {
      case SSL_ERROR_ZERO_RETURN:
      case SSL_ERROR_SYSCALL:  // a ragged end counts as the peer closing
        return 0;
      default:
        if (ERR_GET_REASON(step.error_code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          if (fd->is_shut_down()) throw InvalidSocketError();
          return 0;
        }
        throw TlsError(openssl_error_text(step.error_code));
    }
  }
};

std::shared_ptr<TlsSocket> TlsSocket::wrap(TcpSocket&& plain, const std::string& server_name,
                                           const TrustSettings& trust) {
  if (plain.fileno() < 0) throw InvalidSocketError();
  auto impl = std::make_unique<Impl>();
  impl->fd = plain.descriptor();
  const Timeout plain_timeout = plain.timeout();
  impl->timeout = plain_timeout ? *plain_timeout : no_limit;
  Endpoint local = plain.local_address();
  Endpoint peer = plain.peer_address();
  TcpSocket taken(std::move(plain));  // the TLS socket owns the descriptor from here on

  impl->ctx = make_context(trust);
  impl->ssl.reset(SSL_new(impl->ctx.get()));
  if (!impl->ssl) throw TlsError(openssl_error_text(ERR_get_error()));
  SSL* ssl = impl->ssl.get();
  BIO* bio = make_socket_bio(impl->fd->fd());
  SSL_set_bio(ssl, bio, bio);
  const bool ip = is_ip_literal(server_name);
  if (!ip && !server_name.empty()) SSL_set_tlsext_host_name(ssl, server_name.c_str());
  if (trust.verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str())
                : X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size());
    if (ok != 1) throw TlsError("cannot check the certificate against the server name " + server_name);
  }

  // The hand-shake: each step under the lock, each wait outside it (nobody else has the
  // socket yet, but the rule is the same everywhere). The whole hand-shake has one time-out:
  // a peer that sends a few bytes now and then must not stretch it.
  const Deadline deadline(plain_timeout);
  auto wait = [&](int ssl_error) {
    const Timeout left = deadline.left();
    impl->wait_for(ssl_error, left ? *left : no_limit);
  };
  for (;;) {
    impl->check_open();
    Impl::Step step;
    {
      std::lock_guard lock(impl->mutex);
      ERR_clear_error();
      errno = 0;
      int rc = SSL_connect(ssl);
      if (rc == 1) break;
      step.ssl_error = SSL_get_error(ssl, rc);
      step.sys_errno = errno;
      step.error_code = ERR_peek_error();
      if (step.ssl_error == SSL_ERROR_SSL && SSL_get_verify_result(ssl) != X509_V_OK) {
        long result = SSL_get_verify_result(ssl);
        ERR_clear_error();
        throw TlsVerifyError(verify_reason(result), result,
                             std::string("[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: ") +
                                 X509_verify_cert_error_string(result));
      }
      ERR_clear_error();
    }
    switch (step.ssl_error) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: wait(step.ssl_error); continue;
      case SSL_ERROR_SYSCALL:
        if (step.sys_errno == EAGAIN || step.sys_errno == EWOULDBLOCK) {
          wait(SSL_ERROR_WANT_READ);
          continue;
        }
        if (step.error_code == 0 && step.sys_errno == 0)
          throw TlsEofError("EOF occurred in violation of protocol");
        if (step.sys_errno != 0) throw_os_error(step.sys_errno);
        throw TlsError(openssl_error_text(step.error_code));
      case SSL_ERROR_ZERO_RETURN: throw TlsEofError("EOF occurred in violation of protocol");
      default:
        if (ERR_GET_REASON(step.error_code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
          throw TlsEofError("EOF occurred in violation of protocol");
        throw TlsError(openssl_error_text(step.error_code));
    }
  }
  std::shared_ptr<TlsSocket> socket(new TlsSocket(std::move(impl)));
  socket->local_ = local;
  socket->peer_ = peer;
  return socket;
}

TlsSocket::TlsSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsSocket::~TlsSocket() = default;

int TlsSocket::fileno() const { return impl_->fd->is_shut_down() ? -1 : impl_->fd->fd(); }

void TlsSocket::close() { impl_->fd->shutdown(); }

void TlsSocket::set_timeout(Timeout seconds) {
  if (seconds && *seconds < 0) throw AssertionError("time-out must be non-negative");
  impl_->timeout = seconds ? *seconds : no_limit;
}

Timeout TlsSocket::timeout() const {
  double t = impl_->timeout.load();
  return t < 0 ? Timeout{} : Timeout{t};
}

bool TlsSocket::wait_readable(double timeout) {
  impl_->check_open();
  {
    std::lock_guard lock(impl_->mutex);
    // Bytes read ahead count until a read found them to be part of a record only.
    if (SSL_pending(impl_->ssl.get()) > 0) return true;
    if (SSL_has_pending(impl_->ssl.get()) == 1 && !impl_->partial_record.load()) return true;
  }
  return wait_ready(impl_->fd->fd(), POLLIN, timeout);
}

bool TlsSocket::wait_writable(double timeout) {
  impl_->check_open();
  return wait_ready(impl_->fd->fd(), POLLOUT, timeout);
}

std::size_t TlsSocket::send(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  for (;;) {
    impl_->check_open();
    Impl::Step step;
    std::size_t written = 0;
    if (impl_->io_call([&](SSL* ssl) { return SSL_write_ex(ssl, data.data(), data.size(), &written); }, step))
      return written;
    if (impl_->wait_or_throw(step)) continue;
    if (step.ssl_error == SSL_ERROR_SYSCALL || step.ssl_error == SSL_ERROR_ZERO_RETURN)
      throw OsError(EPIPE, os_error_text(EPIPE));
    throw TlsError(openssl_error_text(step.error_code));
  }
}

std::optional<std::size_t> TlsSocket::try_send(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  impl_->check_open();
  Impl::Step step;
  std::size_t written = 0;
  if (impl_->io_call([&](SSL* ssl) { return SSL_write_ex(ssl, data.data(), data.size(), &written); }, step))
    return written;
  if (impl_->would_block_or_throw(step)) return std::nullopt;
  if (step.ssl_error == SSL_ERROR_SYSCALL || step.ssl_error == SSL_ERROR_ZERO_RETURN)
    throw OsError(EPIPE, os_error_text(EPIPE));
  throw TlsError(openssl_error_text(step.error_code));
}

std::size_t TlsSocket::recv(std::span<std::uint8_t> data) {
  if (data.empty()) return 0;
  for (;;) {
    impl_->check_open();
    Impl::Step step;
    std::size_t got = 0;
    if (impl_->read_call(data, got, step)) return got;
    if (impl_->wait_or_throw(step)) continue;
    return impl_->receive_end(step);
  }
}

std::optional<std::size_t> TlsSocket::try_recv(std::span<std::uint8_t> data) {
  if (data.empty()) return 0;
  impl_->check_open();
  Impl::Step step;
  std::size_t got = 0;
  if (impl_->read_call(data, got, step)) return got;
  if (impl_->would_block_or_throw(step)) return std::nullopt;
  return impl_->receive_end(step);
}

std::vector<std::uint8_t> TlsSocket::recv(std::size_t max_bytes) {
  std::vector<std::uint8_t> buffer(max_bytes);
  buffer.resize(recv(std::span<std::uint8_t>(buffer)));
  return buffer;
}

std::vector<std::uint8_t> TlsSocket::peer_certificate_der() const {
  std::lock_guard lock(impl_->mutex);
  X509* cert = SSL_get0_peer_certificate(impl_->ssl.get());
  if (!cert) return {};
  int length = i2d_X509(cert, nullptr);
  if (length <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

std::string TlsSocket::peer_certificate_pem() const {
  std::lock_guard lock(impl_->mutex);
  X509* cert = SSL_get0_peer_certificate(impl_->ssl.get());
  if (!cert) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

std::string TlsSocket::version() const {
  std::lock_guard lock(impl_->mutex);
  return SSL_get_version(impl_->ssl.get());
}

}  // namespace korvalith::net
