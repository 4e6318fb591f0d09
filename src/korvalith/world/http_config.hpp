#pragma once

#include <optional>
#include <string>

#include "korvalith/util/types.hpp"
#include "korvalith/world/proxy.hpp"

namespace korvalith::world {

// The settings every HTTP request and the server connection's TLS share.
struct HttpConfig {
  std::optional<Proxy> proxy;
  bool ssl_verify = true;
  std::string engine = "requests";  // "pycurl" selects libcurl, anything else the first engine
  // Certificate file trusted besides the system trust store; none = system store only.
  std::optional<std::string> cacert_file;

  HttpConfig clone() const { return *this; }

  // Extra named options of the first HTTP engine's request (proxy, certificate checking; never
  // "headers" or "timeout"), and of the libcurl wrapper's build_curl. Defined by the
  // connection side in http_config_engines.cpp.
  Json requests() const;
  Json pycurl() const;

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
