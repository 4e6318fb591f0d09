#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvalith/net/proxy.hpp"
#include "korvalith/net/tls_socket.hpp"
#include "korvalith/util/errors.hpp"
#include "korvalith/world/http_config.hpp"

namespace korvalith::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

struct HttpOptions {
  std::optional<ProxySettings> proxy;
  TrustSettings trust;
  // The largest body taken; a longer one fails the request ("body limit exceeded").
  std::size_t body_limit = 32 * 1024 * 1024;
};

// Proxy and trust of the first engine's options, or of an HTTP configuration's (Proxy::socks()
// errors pass out).
HttpOptions http_options(const world::RequestsOptions& options);
HttpOptions http_options(const world::HttpConfig& config);

// A failed request. kind() tells the failures apart; what() is a readable text, never holding
// a password.
class HttpError : public Error {
 public:
  enum class Kind {
    timeout,      // connecting or waiting for the reply took longer than the time-out
    connection,   // the server could not be reached or dropped the connection
    tls,          // TLS failure, among them a failed certificate or host-name check
    proxy,        // the proxy could not be reached or refused
    invalid_url,  // the URL cannot be used
    other,        // anything else (a malformed reply, ...)
  };
  HttpError(Kind kind, const std::string& message, std::exception_ptr cause = nullptr)
      : Error(message), kind_(kind), cause_(std::move(cause)) {}
  Kind kind() const noexcept { return kind_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  Kind kind_;
  std::exception_ptr cause_;
};

const char* to_string(HttpError::Kind kind);

// Blocking HTTP/1.1 GET of an http:// or https:// URL with the given headers (Host,
// User-Agent and Connection: close are added when missing). `timeout` bounds the whole
// request in seconds. Any status is returned; no redirect is followed. Throws HttpError.
HttpResponse http_get(const std::string& url, const HttpHeaders& headers, double timeout,
                      const HttpOptions& options = {});

}  // namespace korvalith::net
