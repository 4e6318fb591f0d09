#include "korvalith/world/http_config.hpp"

namespace korvalith::world {

namespace {

Json proxy_auth(const Proxy& proxy) {
  if (!proxy.auth) return nullptr;
  return Json::array({proxy.auth->first, proxy.auth->second});
}

}  // namespace

// The first engine takes the proxy and the trust settings as fields of this configuration.
Json HttpConfig::requests() const {
  Json options = Json::object();
  if (proxy) {
    options["proxy"] = Json{{"type", proxy->type}, {"host", proxy->host}, {"port", proxy->port},
                            {"auth", proxy_auth(*proxy)}};
  } else {
    options["proxy"] = nullptr;
  }
  options["ssl_verify"] = ssl_verify;
  options["cacert_file"] = cacert_file ? Json(*cacert_file) : Json(nullptr);
  return options;
}

// libcurl: a proxy URL (names resolved where the proxy settings say, as on every other road),
// its credentials apart so they need no URL escaping, and the trust settings. The certificate
// file is added to libcurl's system CA folder, which stays in use.
Json HttpConfig::pycurl() const {
  Json options = Json::object();
  if (proxy) {
    options["proxy"] = curl_proxy_url(proxy->socks());  // refuses an unknown type or a bad port
    options["proxy_auth"] = proxy_auth(*proxy);
  }
  options["ssl_verify"] = ssl_verify;
  if (cacert_file && !cacert_file->empty()) options["ca_file"] = *cacert_file;
  return options;
}

}  // namespace korvalith::world
