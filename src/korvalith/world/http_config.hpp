#pragma once

#include <optional>
#include <string>
#include <utility>

#include "korvalith/util/types.hpp"
#include "korvalith/world/proxy.hpp"

namespace korvalith::world {

// The first HTTP engine's extra request options: the proxy and the certificate checks (never the
// headers or the time-out, which each request gives itself).
struct RequestsOptions {
  std::optional<Proxy> proxy;
  bool ssl_verify = true;
  std::optional<std::string> cacert_file;

  friend bool operator==(const RequestsOptions&, const RequestsOptions&) = default;
};

// The libcurl wrapper's extra build_curl options: a proxy URL (names resolved where the proxy
// settings say), its credentials apart so they need no URL escaping, and the certificate checks.
struct PycurlOptions {
  std::optional<std::string> proxy;
  std::optional<std::pair<std::string, std::string>> proxy_auth;
  bool ssl_verify = true;
  // Added to libcurl's system CA folder, which stays in use.
  std::optional<std::string> ca_file;

  friend bool operator==(const PycurlOptions&, const PycurlOptions&) = default;
};

// The settings every HTTP request and the server connection's TLS share.
struct HttpConfig {
  std::optional<Proxy> proxy;
  bool ssl_verify = true;
  std::string engine = "requests";  // "pycurl" selects libcurl, anything else the first engine
  // Certificate file trusted besides the system trust store; none = system store only.
  std::optional<std::string> cacert_file;

  HttpConfig clone() const { return *this; }

  // The options of the two HTTP engines. pycurl() refuses a proxy of an unknown type or with a
  // bad port, as the socket client would.
  RequestsOptions requests() const;
  PycurlOptions pycurl() const;

  // Log form; the proxy shows redacted.
  std::string to_string() const;

  friend bool operator==(const HttpConfig&, const HttpConfig&) = default;
};

// A set of named field values for building a changed HttpConfig: given fields win.
struct HttpConfigUpdate {
  std::optional<std::optional<Proxy>> proxy;
  std::optional<bool> ssl_verify;
  std::optional<std::string> engine;

  // Log form, e.g. "{'ssl_verify': False}"; a proxy shows redacted.
  std::string to_string() const;

  friend bool operator==(const HttpConfigUpdate&, const HttpConfigUpdate&) = default;
};

// A new HttpConfig from the fields of `base` with those of `update` put over them.
HttpConfig updated(const HttpConfig& base, const HttpConfigUpdate& update);

}  // namespace korvalith::world
