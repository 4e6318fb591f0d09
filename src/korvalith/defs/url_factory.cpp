#include "korvalith/defs/url_factory.hpp"

#include <cstdlib>

#include "korvalith/build/constants.hpp"
#include "korvalith/util/errors.hpp"

namespace korvalith::defs {

namespace {

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::string service_base_url() {
  const char* env = std::getenv("KORVALITH_SERVICE_URL");
  if (env != nullptr && *env != '\0') return without_trailing_slash(env);
  return without_trailing_slash(build::service_url);
}

std::string url_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  return out;
}

UrlFactory::UrlFactory(std::string computer_name, std::string world_id, std::string instance_id)
    : UrlFactory(service_base_url(), std::move(computer_name), std::move(world_id), std::move(instance_id)) {}

UrlFactory::UrlFactory(std::string base_url, std::string computer_name, std::string world_id,
                       std::string instance_id)
    : base_url_(without_trailing_slash(std::move(base_url))),
      computer_name_(std::move(computer_name)),
      world_id_(std::move(world_id)),
      instance_id_(std::move(instance_id)) {}

std::string UrlFactory::get(const std::string& path, const util::OrderedMap<std::string>& params) const {
  if (path == "discover") {
    std::string url = base_url_ + "/client/discover";
    char sep = '?';
    auto add = [&](const std::string& key, const std::string& value) {
      url += sep;
      url += url_encode(key) + "=" + url_encode(value);
      sep = '&';
    };
    add("version", build::version);
    add("edition", build::edition);
    add("computer_name", computer_name_);
    add("world_id", world_id_);
    add("instance_id", instance_id_);
    for (const auto& [key, value] : params) add(key, value);
    return url;
  }
  if (path == "logs/submit") return base_url_ + "/client/logs/submit";
  const std::string request = "request/";
  if (path.rfind(request, 0) == 0 && path.size() > request.size()) {
    return base_url_ + "/request/" + url_encode(path.substr(request.size()));
  }
  throw AssertionError("UrlFactory has no URL for path '" + path + "'");
}

}  // namespace korvalith::defs
