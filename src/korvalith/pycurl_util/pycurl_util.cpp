#include "korvalith/pycurl_util/pycurl_util.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "korvalith/util/text.hpp"

namespace korvalith::pycurl_util {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void check(CURLcode code, const char* what) {
  if (code != CURLE_OK) throw CurlOptionError(fmt::format("{}: {}", what, curl_easy_strerror(code)));
}

long to_ms(double seconds) { return static_cast<long>(std::ceil(seconds * 1000.0)); }

bool is_https(const std::string& url) {
  return iequals_ascii(std::string_view(url).substr(0, 8), "https://");
}

}  // namespace

void MemoryWriter::write(std::string_view data) {
  std::lock_guard lock(mutex_);
  buffer_.append(data);
}

std::string MemoryWriter::read() const {
  std::lock_guard lock(mutex_);
  return buffer_;
}

void ResponseHeaders::add(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> ResponseHeaders::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<std::string> ResponseHeaders::get(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    auto colon = it->find(':');
    if (colon == std::string::npos || colon != name.size()) continue;
    if (!iequals_ascii(std::string_view(*it).substr(0, colon), name)) continue;
    auto value = it->substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : value.substr(first);
  }
  return std::nullopt;
}

Curl::Curl() {
  global_init();
  handle_ = curl_easy_init();
  if (!handle_) throw CurlOptionError("curl_easy_init failed");
  curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
}

Curl::~Curl() {
  curl_easy_cleanup(handle_);
  curl_slist_free_all(header_list_);
}

void Curl::setopt(CURLoption option, long value) {
  check(curl_easy_setopt(handle_, option, value), "setopt");
}

void Curl::setopt(CURLoption option, const std::string& value) {
  // libcurl copies text options, but keep them anyway for the few it does not (post fields).
  strings_.push_back(value);
  check(curl_easy_setopt(handle_, option, strings_.back().c_str()), "setopt");
}

void Curl::setopt(CURLoption option, DebugFunction function) {
  if (option != CURLOPT_DEBUGFUNCTION) throw CurlOptionError("only DEBUGFUNCTION takes a function");
  debug_function_ = std::move(function);
  check(curl_easy_setopt(handle_, CURLOPT_DEBUGDATA, this), "setopt");
  check(curl_easy_setopt(handle_, CURLOPT_DEBUGFUNCTION, &Curl::on_debug), "setopt");
}

size_t Curl::on_body(char* data, size_t size, size_t count, void* self) {
  auto* curl = static_cast<Curl*>(self);
  try {
    if (curl->body_writer_) curl->body_writer_(std::string_view(data, size * count));
  } catch (const std::exception& error) {
    curl->write_error_ = error.what();
    return 0;  // makes libcurl stop and fail the transfer with a write error
  } catch (...) {
    curl->write_error_ = "the body writer failed";
    return 0;
  }
  return size * count;
}

size_t Curl::on_header(char* data, size_t size, size_t count, void* self) {
  auto* curl = static_cast<Curl*>(self);
  if (curl->response_headers_) curl->response_headers_->add(std::string_view(data, size * count));
  return size * count;
}

int Curl::on_debug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
  auto* curl = static_cast<Curl*>(self);
  try {
    if (curl->debug_function_) curl->debug_function_(static_cast<int>(type), std::string_view(data, size));
  } catch (...) {}
  return 0;
}

struct CurlBuilder {
  static void apply_extra(Curl& curl, const world::PycurlOptions& extra) {
    if (extra.proxy) curl.setopt(CURLOPT_PROXY, *extra.proxy);
    if (extra.proxy_auth) {
      curl.setopt(CURLOPT_PROXYUSERNAME, extra.proxy_auth->first);
      curl.setopt(CURLOPT_PROXYPASSWORD, extra.proxy_auth->second);
    }
    curl.setopt(CURLOPT_SSL_VERIFYPEER, extra.ssl_verify ? 1L : 0L);
    curl.setopt(CURLOPT_SSL_VERIFYHOST, extra.ssl_verify ? 2L : 0L);
    if (extra.ca_file) curl.setopt(CURLOPT_CAINFO, *extra.ca_file);
  }

  static std::pair<std::unique_ptr<Curl>, std::shared_ptr<ResponseHeaders>> build(const BuildCurlOptions& o);
};

std::pair<std::unique_ptr<Curl>, std::shared_ptr<ResponseHeaders>> CurlBuilder::build(
    const BuildCurlOptions& o) {
  auto curl = std::make_unique<Curl>();
  auto headers = std::make_shared<ResponseHeaders>();
  Curl& c = *curl;
  c.method_ = o.method;
  c.url_ = o.url;
  c.response_headers_ = headers;
  c.body_writer_ = o.body_writer;

  c.setopt(CURLOPT_URL, o.url);
  c.setopt(CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect keeps or raises the scheme: a plain-text leg would let anyone on the path answer.
  c.setopt(CURLOPT_REDIR_PROTOCOLS_STR, is_https(o.url) ? "https" : "http,https");
  // The configured proxy or none, whatever the environment's proxy variables say: "" turns
  // libcurl's use of http_proxy / ALL_PROXY off, and of NO_PROXY when a proxy is given.
  c.setopt(CURLOPT_PROXY, "");
  c.setopt(CURLOPT_NOPROXY, "");
  if (o.method == "GET") {
    c.setopt(CURLOPT_HTTPGET, 1L);
  } else if (o.method == "POST") {
    c.setopt(CURLOPT_POST, 1L);
  } else {
    c.setopt(CURLOPT_CUSTOMREQUEST, o.method);
  }
  if (o.post_data) {
    c.post_data_ = *o.post_data;
    check(curl_easy_setopt(c.handle_, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(c.post_data_.size())),
          "setopt");
    check(curl_easy_setopt(c.handle_, CURLOPT_POSTFIELDS, c.post_data_.data()), "setopt");
  }
  if (o.auth) {
    c.setopt(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    c.setopt(CURLOPT_USERNAME, o.auth->first);
    c.setopt(CURLOPT_PASSWORD, o.auth->second);
  }
  for (const auto& line : o.headers) c.header_list_ = curl_slist_append(c.header_list_, line.c_str());
  if (c.header_list_) check(curl_easy_setopt(c.handle_, CURLOPT_HTTPHEADER, c.header_list_), "setopt");
  if (o.max_redirects > 0) {
    c.setopt(CURLOPT_FOLLOWLOCATION, 1L);
    c.setopt(CURLOPT_MAXREDIRS, o.max_redirects);
  } else {
    c.setopt(CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (o.timeout > 0) c.setopt(CURLOPT_TIMEOUT_MS, to_ms(o.timeout));
  if (o.connect_timeout > 0) c.setopt(CURLOPT_CONNECTTIMEOUT_MS, to_ms(o.connect_timeout));
  if (o.user_agent) c.setopt(CURLOPT_USERAGENT, *o.user_agent);
  c.setopt(CURLOPT_UNRESTRICTED_AUTH, o.location_trusted ? 1L : 0L);
  check(curl_easy_setopt(c.handle_, CURLOPT_WRITEFUNCTION, &Curl::on_body), "setopt");
  check(curl_easy_setopt(c.handle_, CURLOPT_WRITEDATA, &c), "setopt");
  check(curl_easy_setopt(c.handle_, CURLOPT_HEADERFUNCTION, &Curl::on_header), "setopt");
  check(curl_easy_setopt(c.handle_, CURLOPT_HEADERDATA, &c), "setopt");
  apply_extra(c, o.extra);
  return {std::move(curl), headers};
}

std::pair<std::unique_ptr<Curl>, std::shared_ptr<ResponseHeaders>> build_curl(
    const BuildCurlOptions& options) {
  return CurlBuilder::build(options);
}

void ExitQueue::put(std::string reason) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(reason));
}

std::optional<std::string> ExitQueue::peek() const {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  return items_.front();
}

CurlFailure::CurlFailure(CURLcode code, std::string error_buffer, std::string url)
    : code_(code), error_buffer_(std::move(error_buffer)), url_(std::move(url)) {}

bool CurlFailure::is_ssl_error() const {
  switch (code_) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED: return true;
    default: return false;
  }
}

std::string CurlFailure::full_error_msg() const {
  return fmt::format("curl error {} ({}): {} [{}]", static_cast<int>(code_), curl_easy_strerror(code_),
                     to_string(), url_);
}

std::string CurlFailure::to_string() const {
  return error_buffer_.empty() ? std::string(curl_easy_strerror(code_)) : error_buffer_;
}

CurlResult multi_execute(Curl& curl, MemoryWriter& /*body*/, ExitQueue& exit_queue) {
  CurlResult result;
  result.request_info.method = curl.method();
  result.request_info.url = curl.url();
  auto started = std::chrono::steady_clock::now();

  CURLM* multi = curl_multi_init();
  if (!multi) throw RuntimeError("curl_multi_init failed");
  struct MultiGuard {
    CURLM* multi;
    CURL* easy;
    ~MultiGuard() {
      curl_multi_remove_handle(multi, easy);
      curl_multi_cleanup(multi);
    }
  };
  if (curl_multi_add_handle(multi, curl.handle()) != CURLM_OK) {
    curl_multi_cleanup(multi);
    throw RuntimeError("curl_multi_add_handle failed");
  }
  MultiGuard guard{multi, curl.handle()};

  std::optional<CURLcode> done;
  while (!done) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) throw RuntimeError(fmt::format("curl_multi_perform: {}", curl_multi_strerror(mc)));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl.handle()) done = msg->data.result;
    }
    if (done) break;
    if (auto reason = exit_queue.peek()) {
      result.ok = false;
      result.failure.emplace(CURLE_ABORTED_BY_CALLBACK, "transfer given up: " + *reason, curl.url());
      result.request_info.duration =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      return result;
    }
    mc = curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    if (mc != CURLM_OK) throw RuntimeError(fmt::format("curl_multi_poll: {}", curl_multi_strerror(mc)));
  }
  result.request_info.duration =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  if (*done != CURLE_OK) {
    result.ok = false;
    // A body the writer refused is told by the writer's own text.
    const bool refused = *done == CURLE_WRITE_ERROR && !curl.write_error().empty();
    result.failure.emplace(*done, refused ? curl.write_error() : std::string(curl.error_buffer()),
                           curl.url());
    return result;
  }
  CurlSuccess success;
  curl_easy_getinfo(curl.handle(), CURLINFO_RESPONSE_CODE, &success.status_code);
  char* effective = nullptr;
  curl_easy_getinfo(curl.handle(), CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) success.effective_url = effective;
  auto& t = success.time_info;
  curl_easy_getinfo(curl.handle(), CURLINFO_NAMELOOKUP_TIME, &t.namelookup);
  curl_easy_getinfo(curl.handle(), CURLINFO_CONNECT_TIME, &t.connect);
  curl_easy_getinfo(curl.handle(), CURLINFO_APPCONNECT_TIME, &t.appconnect);
  curl_easy_getinfo(curl.handle(), CURLINFO_PRETRANSFER_TIME, &t.pretransfer);
  curl_easy_getinfo(curl.handle(), CURLINFO_STARTTRANSFER_TIME, &t.starttransfer);
  curl_easy_getinfo(curl.handle(), CURLINFO_TOTAL_TIME, &t.total);
  result.ok = true;
  result.success = success;
  return result;
}

std::string version() {
  global_init();
  return curl_version();
}

std::string version_info() {
  global_init();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::string protocols;
  for (const char* const* p = info->protocols; p && *p; ++p) {
    if (!protocols.empty()) protocols += ",";
    protocols += *p;
  }
  return fmt::format("libcurl {} ({}), ssl {}, libz {}, protocols {}", info->version, info->host,
                     info->ssl_version ? info->ssl_version : "none",
                     info->libz_version ? info->libz_version : "none", protocols);
}

}  // namespace korvalith::pycurl_util
