#pragma once

#include <curl/curl.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvalith/util/errors.hpp"
#include "korvalith/util/types.hpp"
#include "korvalith/world/http_config.hpp"

// A small wrapper over libcurl: one easy handle driven by a multi handle, so a transfer can be
// given up from another thread through an exit queue.
namespace korvalith::pycurl_util {

// Collects a response body in memory.
class MemoryWriter {
 public:
  void write(std::string_view data);
  std::string read() const;

 private:
  mutable std::mutex mutex_;
  std::string buffer_;
};

// Takes each piece of the body; an error it throws stops the transfer, and its text becomes the
// failure's text.
using BodyWriter = std::function<void(std::string_view)>;
// libcurl's debug callback: the info type (curl_infotype) and its bytes.
using DebugFunction = std::function<void(int, std::string_view)>;

// Header lines "Name: value" of a header mapping, in the mapping's order.
template <class Headers>
std::vector<std::string> headers_to_list(const Headers& headers) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers) lines.push_back(std::string(name) + ": " + std::string(value));
  return lines;
}

// The response header lines as received (every response of a redirect chain).
class ResponseHeaders {
 public:
  void add(std::string_view line);
  std::vector<std::string> lines() const;
  // Value of the last header of that name (case-insensitive), if any.
  std::optional<std::string> get(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Option constants for Curl::setopt.
inline constexpr CURLoption VERBOSE = CURLOPT_VERBOSE;
inline constexpr CURLoption DEBUGFUNCTION = CURLOPT_DEBUGFUNCTION;

// One easy handle and everything its callbacks reach; it does not move, so callbacks may hold it.
class Curl {
 public:
  Curl();
  ~Curl();
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  void setopt(CURLoption option, long value);
  void setopt(CURLoption option, const std::string& value);
  void setopt(CURLoption option, const char* value) { setopt(option, std::string(value)); }
  // Only DEBUGFUNCTION takes a function.
  void setopt(CURLoption option, DebugFunction function);

  CURL* handle() const { return handle_; }
  const char* error_buffer() const { return error_buffer_; }
  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  // Why the body writer refused the body (its error's text); empty while it takes every byte.
  const std::string& write_error() const { return write_error_; }

 private:
  friend struct CurlBuilder;
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static int on_debug(CURL* handle, curl_infotype type, char* data, size_t size, void* self);

  CURL* handle_;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  BodyWriter body_writer_;
  DebugFunction debug_function_;
  std::shared_ptr<ResponseHeaders> response_headers_;
  std::string method_;
  std::string url_;
  std::string post_data_;
  std::string write_error_;
  std::vector<std::string> strings_;  // keeps text options alive
};

// The named options of build_curl; `extra` holds the proxy and the certificate checks that
// HttpConfig::pycurl() gives. Without a proxy none is used, whatever the environment says;
// redirects from https stay on https.
struct BuildCurlOptions {
  std::string method = "GET";
  std::string url;
  std::optional<std::pair<std::string, std::string>> auth;
  std::vector<std::string> headers;
  long max_redirects = 0;
  double timeout = 0;
  double connect_timeout = 0;
  std::optional<std::string> user_agent;
  std::optional<std::string> post_data;
  bool location_trusted = false;
  BodyWriter body_writer;
  world::PycurlOptions extra;
};

// Raised for bad options.
class CurlOptionError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

std::pair<std::unique_ptr<Curl>, std::shared_ptr<ResponseHeaders>> build_curl(
    const BuildCurlOptions& options);

// A request to give up a running transfer: anything put on it ends multi_execute.
class ExitQueue {
 public:
  void put(std::string reason);
  std::optional<std::string> peek() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> items_;
};

struct TimeInfo {
  double namelookup = 0, connect = 0, appconnect = 0, pretransfer = 0, starttransfer = 0, total = 0;
};

// A transfer that completed (whatever its HTTP status).
struct CurlSuccess {
  long status_code = 0;
  std::string effective_url;
  TimeInfo time_info;
};

// A transfer that failed.
class CurlFailure {
 public:
  CurlFailure(CURLcode code, std::string error_buffer, std::string url);
  CURLcode code() const { return code_; }
  bool is_ssl_error() const;
  // The log text: code, libcurl's text, the detail and the URL.
  std::string full_error_msg() const;
  // The user text.
  std::string to_string() const;

 private:
  CURLcode code_;
  std::string error_buffer_;
  std::string url_;
};

struct RequestInfo {
  std::string method;
  std::string url;
  double duration = 0;
};

struct CurlResult {
  bool ok = false;
  std::optional<CurlSuccess> success;  // when ok
  std::optional<CurlFailure> failure;  // when not ok
  RequestInfo request_info;
};

// Performs the transfer; never throws for a transfer failure.
CurlResult multi_execute(Curl& curl, MemoryWriter& body, ExitQueue& exit_queue);

// "libcurl/7.88.1 OpenSSL/3.0 ..." and a longer description with the features.
std::string version();
std::string version_info();

}  // namespace korvalith::pycurl_util
