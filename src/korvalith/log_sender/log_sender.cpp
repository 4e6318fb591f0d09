#include "korvalith/log_sender/log_sender.hpp"

#include <curl/curl.h>

#include <cmath>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "korvalith/log_sender/archive.hpp"
#include "korvalith/logs/logger.hpp"
#include "korvalith/util/clocks.hpp"
#include "korvalith/util/types.hpp"

namespace korvalith::log_sender {

namespace {

struct Transfer {
  ReportQueue* queue;
  double stall_timeout;
  curl_off_t last_position = -1;
  curl_off_t last_received = 0;
  double last_moved = monotonic();
  bool stalled = false;
};

// libcurl calls this at least once a second, also while nothing moves.
int on_progress(void* data, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* transfer = static_cast<Transfer*>(data);
  const double now = monotonic();
  if (ulnow != transfer->last_position) {
    transfer->last_position = ulnow;
    transfer->last_moved = now;
    transfer->queue->put(Progress{static_cast<std::int64_t>(ulnow)});
  }
  if (dlnow != transfer->last_received) {
    transfer->last_received = dlnow;
    transfer->last_moved = now;
  }
  if (now - transfer->last_moved > transfer->stall_timeout) {
    transfer->stalled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

// The server's answer is a short JSON object: a larger one is refused before it is held.
constexpr std::size_t ANSWER_LIMIT = 1024 * 1024;

struct Answer {
  std::string body;
  bool too_large = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* answer_ptr) {
  auto* answer = static_cast<Answer*>(answer_ptr);
  if (size * count > ANSWER_LIMIT - answer->body.size()) {
    answer->too_large = true;
    return 0;  // aborts the transfer
  }
  answer->body.append(data, size * count);
  return size * count;
}

// The reference from a 200 answer {"reference": "..."}; empty when the answer has none.
std::string reference_of(const std::string& body) {
  const Json answer = Json::parse(body, nullptr, false);
  if (answer.is_object() && answer.contains("reference") && answer["reference"].is_string()) {
    return answer["reference"].get<std::string>();
  }
  return {};
}

// Posts the archive; gives the report that ends the transfer.
Report post_archive(const std::string& archive, const std::string& url, const UploadRoute& route,
                    double stall_timeout, ReportQueue& queue) {
  // Once per process, before any handle, whichever upload thread comes first.
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return SendingLogsFailed{"Unable to send logs: the HTTP library could not start"};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return SendingLogsFailed{"Unable to send logs: the HTTP library could not start"};
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(curl_mime_init(curl.get()), curl_mime_free);
  curl_mimepart* part = curl_mime_addpart(form.get());
  curl_mime_name(part, "logs");
  curl_mime_filename(part, "logs.tar.gz");
  curl_mime_type(part, "application/gzip");
  curl_mime_data(part, archive.data(), archive.size());

  // No "Expect: 100-continue": the body goes at once, so progress reports it as it goes.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, "Expect:"),
                                                                      curl_slist_free_all);
  Answer answer;
  char error[CURL_ERROR_SIZE] = {0};
  Transfer transfer{&queue, stall_timeout};
  const long stall = std::max(1L, static_cast<long>(std::ceil(stall_timeout)));

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, stall);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, route.ssl_verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, route.ssl_verify ? 2L : 0L);
  if (!route.ca_file.empty()) {
    // The configured file is trusted besides the system store, not instead of it.
    curl_easy_setopt(h, CURLOPT_CAINFO, route.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  // The configured proxy or none: "" keeps libcurl from taking one from the environment
  // (http_proxy, ALL_PROXY), and from bypassing the configured one for NO_PROXY.
  curl_easy_setopt(h, CURLOPT_PROXY, route.proxy_url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (!route.proxy_url.empty()) {
    if (!route.proxy_user.empty()) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, route.proxy_user.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, route.proxy_password.c_str());
    }
  }

  const CURLcode rc = curl_easy_perform(h);
  if (transfer.stalled) {
    return SendingLogsFailed{
        fmt::format("Unable to send logs: the server did not answer within {} seconds", stall)};
  }
  if (answer.too_large)
    return SendingLogsFailed{"Unable to send logs: the server's answer is larger than 1 MiB"};
  if (rc != CURLE_OK) {
    const std::string cause = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    return SendingLogsFailed{"Unable to send logs: " + cause};
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200)
    return SendingLogsFailed{fmt::format("Unable to send logs: the server answered HTTP {}", status)};
  std::string reference = reference_of(answer.body);
  if (reference.empty()) return SendingLogsFailed{"Unable to send logs: the server gave no log reference"};
  return LogRef{std::move(reference)};
}

}  // namespace

UploadRoute upload_route(const world::HttpConfig& http_config) {
  UploadRoute route;
  route.ssl_verify = http_config.ssl_verify;
  if (http_config.cacert_file) route.ca_file = *http_config.cacert_file;
  if (http_config.proxy) {
    const auto& proxy = *http_config.proxy;
    // Names are resolved where the proxy settings say, as for the connection and discovery.
    route.proxy_url = world::curl_proxy_url(proxy.socks());
    if (proxy.auth) {
      route.proxy_user = proxy.auth->first;
      route.proxy_password = proxy.auth->second;
    }
  }
  return route;
}

void run_upload(const std::filesystem::path& logs_dir, const std::string& url, const UploadRoute& route,
                double stall_timeout, ReportQueue& queue) {
  try {
    const std::string archive = make_logs_archive(logs_dir);
    queue.put(post_archive(archive, url, route, stall_timeout, queue));
  } catch (const std::exception& error) {
    logs::logger("log_sender")->error("Log upload failed; %s: %s", exception_type_name(error), error.what());
    queue.put(SendingLogsFailed{std::string("Unable to send logs: ") + error.what()});
  } catch (...) {
    queue.put(SendingLogsFailed{"Unable to send logs: unknown error"});
  }
  queue.put(UploadEnded{});
}

LogSender::LogSender(std::filesystem::path logs_dir, std::string url, double stall_timeout)
    : queue(std::make_shared<ReportQueue>()),
      logs_dir_(std::move(logs_dir)),
      url_(std::move(url)),
      stall_timeout_(stall_timeout) {}

void LogSender::start(const world::HttpConfig& http_config) {
  std::thread([queue = queue, logs_dir = logs_dir_, url = url_, config = http_config,
               stall = stall_timeout_] {
    UploadRoute route;
    try {
      route = upload_route(config);
    } catch (const std::exception& error) {
      // A proxy that cannot be used is a failed upload, never one that goes around it.
      queue->put(SendingLogsFailed{std::string("Unable to send logs: ") + error.what()});
      queue->put(UploadEnded{});
      return;
    }
    run_upload(logs_dir, url, route, stall, *queue);
  }).detach();
}

}  // namespace korvalith::log_sender
