#include "korvalith/world/proxy.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>

#include "korvalith/util/errors.hpp"
#include "korvalith/util/text.hpp"
#include "korvalith/world/text_form.hpp"

namespace korvalith::world {

namespace {

// A random key made once per process: the digest tells passwords apart within the run without
// letting anyone guess the password from a text that leaks into a log.
const std::array<unsigned char, 32>& digest_key() {
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
      throw RuntimeError("no random bytes for the proxy password digest");
    }
    return k;
  }();
  return key;
}

std::string password_digest(const std::string& password) {
  const auto& key = digest_key();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(password.data()), password.size(), out,
           &out_len) == nullptr) {
    throw RuntimeError("proxy password digest failed");
  }
  static const char* hex = "0123456789abcdef";
  std::string text = "hmac:";
  for (unsigned int i = 0; i < 16 && i < out_len; ++i) {
    text += hex[out[i] >> 4];
    text += hex[out[i] & 0x0f];
  }
  return text;
}

std::string text_form_of(const Proxy& proxy, bool redacted) {
  std::string auth = NONE_TEXT;
  if (proxy.auth) {
    auth = "(" + text_form::quoted(proxy.auth->first) + ", " +
           (redacted ? std::string("'***'") : text_form::quoted(password_digest(proxy.auth->second))) + ")";
  }
  return "Proxy(type=" + text_form::quoted(proxy.type) + ", host=" + text_form::quoted(proxy.host) +
         ", port=" + text_form::quoted(proxy.port) + ", auth=" + auth + ")";
}

}  // namespace

std::string Proxy::to_string() const { return text_form_of(*this, false); }

std::string Proxy::str_redacted() const { return text_form_of(*this, true); }

ProxySettings Proxy::socks() const {
  ProxySettings settings;
  if (type == "http") {
    settings.type = ProxyType::http;
  } else if (type == "socks4") {
    settings.type = ProxyType::socks4;
  } else if (type == "socks5") {
    settings.type = ProxyType::socks5;
  } else {
    throw RuntimeError("unknown proxy type '" + type + "'");
  }
  int number = 0;
  const char* first = port.data();
  const char* last = port.data() + port.size();
  auto [end, ec] = std::from_chars(first, last, number);
  if (port.empty() || ec != std::errc() || end != last || number < 1 || number > 65535) {
    throw RuntimeError("proxy port '" + port + "' is not a number in 1..65535");
  }
  settings.host = host;
  settings.port = number;
  settings.rdns = settings.type != ProxyType::socks4;
  if (auth) {
    settings.username = auth->first;
    settings.password = auth->second;
  }
  return settings;
}

std::string curl_proxy_url(const ProxySettings& settings) {
  const bool remote = settings.rdns.value_or(true);
  const char* scheme = settings.type == ProxyType::socks5   ? (remote ? "socks5h" : "socks5")
                       : settings.type == ProxyType::socks4 ? (remote ? "socks4a" : "socks4")
                                                            : "http";
  const std::string& host = settings.host;
  const bool bracket = host.find(':') != std::string::npos && host.front() != '[';
  return std::string(scheme) + "://" + (bracket ? "[" + host + "]" : host) + ":" +
         std::to_string(settings.port);
}

std::string proxy_to_string(const std::optional<Proxy>& proxy) {
  return proxy ? proxy->to_string() : std::string(NONE_TEXT);
}

std::string proxy_str_redacted(const std::optional<Proxy>& proxy) {
  return proxy ? proxy->str_redacted() : std::string(NONE_TEXT);
}

}  // namespace korvalith::world
