#include "korvalith/world/http_config.hpp"

namespace korvalith::world {

RequestsOptions HttpConfig::requests() const { return RequestsOptions{proxy, ssl_verify, cacert_file}; }

PycurlOptions HttpConfig::pycurl() const {
  PycurlOptions options;
  if (proxy) {
    options.proxy = curl_proxy_url(proxy->socks());
    options.proxy_auth = proxy->auth;
  }
  options.ssl_verify = ssl_verify;
  if (cacert_file && !cacert_file->empty()) options.ca_file = *cacert_file;
  return options;
}

}  // namespace korvalith::world
