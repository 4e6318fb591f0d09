#include "korvalith/world/http_config.hpp"

#include "korvalith/world/text_form.hpp"

namespace korvalith::world {

std::string HttpConfig::to_string() const {
  return "HttpConfig(proxy=" + proxy_str_redacted(proxy) + ", ssl_verify=" + text_form::boolean(ssl_verify) +
         ", engine=" + text_form::quoted(engine) + ", cacert_file=" + text_form::quoted(cacert_file) + ")";
}

std::string HttpConfigUpdate::to_string() const {
  std::string out = "{";
  auto add = [&out](const char* key, const std::string& value) {
    if (out.size() > 1) out += ", ";
    out += text_form::quoted(std::string(key)) + ": " + value;
  };
  if (proxy) add("proxy", proxy_str_redacted(*proxy));
  if (ssl_verify) add("ssl_verify", text_form::boolean(*ssl_verify));
  if (engine) add("engine", text_form::quoted(*engine));
  return out + "}";
}

HttpConfig updated(const HttpConfig& base, const HttpConfigUpdate& update) {
  HttpConfig config = base.clone();
  if (update.proxy) config.proxy = *update.proxy;
  if (update.ssl_verify) config.ssl_verify = *update.ssl_verify;
  if (update.engine) config.engine = *update.engine;
  return config;
}

}  // namespace korvalith::world
