#include "korvalith/app/credentials_checker.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include "korvalith/logs/logger.hpp"
#include "korvalith/util/types.hpp"

namespace korvalith::app {

namespace {

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct CurlHandle {
  CURL* curl = curl_easy_init();
  ~CurlHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

std::string proxy_scheme(const std::string& type) {
  if (type == "socks4") return "socks4a";
  if (type == "socks5") return "socks5h";
  return "http";
}

}  // namespace

CredentialsChecker::CredentialsChecker(std::string base_url, double timeout)
    : base_url_(std::move(base_url)), timeout_(timeout) {}

std::shared_ptr<world::Account> CredentialsChecker::run(const Credentials& credentials,
                                                        const world::HttpConfig& http_config) const {
  auto logger = logs::logger("credentials");
  CurlHandle h;
  if (h.curl == nullptr) throw ProgressFailed("Unable to check credentials: libcurl could not start");
  const std::string url = base_url_ + "/client/key";
  std::string body;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(h.curl, CURLOPT_USERNAME, credentials.email.c_str());
  curl_easy_setopt(h.curl, CURLOPT_PASSWORD, credentials.password.c_str());
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ * 1000));
  curl_easy_setopt(h.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.curl, CURLOPT_SSL_VERIFYPEER, http_config.ssl_verify ? 1L : 0L);
  curl_easy_setopt(h.curl, CURLOPT_SSL_VERIFYHOST, http_config.ssl_verify ? 2L : 0L);
  if (http_config.cacert_file && !http_config.cacert_file->empty())
    curl_easy_setopt(h.curl, CURLOPT_CAINFO, http_config.cacert_file->c_str());
  std::string proxy_url;
  if (http_config.proxy) {
    const world::Proxy& p = *http_config.proxy;
    proxy_url = fmt::format("{}://{}:{}", proxy_scheme(p.type), p.host, p.port);
    curl_easy_setopt(h.curl, CURLOPT_PROXY, proxy_url.c_str());
    if (p.auth) {
      curl_easy_setopt(h.curl, CURLOPT_PROXYUSERNAME, p.auth->first.c_str());
      curl_easy_setopt(h.curl, CURLOPT_PROXYPASSWORD, p.auth->second.c_str());
    }
  } else {
    curl_easy_setopt(h.curl, CURLOPT_PROXY, "");  // no proxy from the environment either
  }

  logger->info("Checking credentials of %s at %s", credentials.email, url);
  CURLcode rc = curl_easy_perform(h.curl);
  if (rc != CURLE_OK) {
    std::string cause = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
    logger->warning("Credentials check failed: %s", cause);
    throw ProgressFailed(fmt::format("Unable to check credentials: {}", cause));
  }
  long status = 0;
  curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status == 401 || status == 403) {
    logger->warning("Credentials refused (HTTP %d)", static_cast<int>(status));
    throw ProgressFailed("Invalid e-mail or password");
  }
  if (status != 200) {
    logger->warning("Credentials check failed with HTTP status %d", static_cast<int>(status));
    throw ProgressFailed(fmt::format("Unable to check credentials: HTTP status {}", status));
  }
  Json reply = Json::parse(body, nullptr, false);
  if (!reply.is_object() || !reply.contains("clientKey") || !reply["clientKey"].is_string() ||
      reply["clientKey"].get<std::string>().empty()) {
    logger->warning("Credentials check: reply without a client key");
    throw ProgressFailed("Unable to check credentials: the reply holds no client key");
  }
  logger->info("Credentials of %s accepted", credentials.email);
  return std::make_shared<world::Account>(credentials.email, reply["clientKey"].get<std::string>(), std::nullopt);
}

}  // namespace korvalith::app
