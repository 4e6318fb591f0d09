#include "korvalith/client/connection/service_discovery.hpp"

#include <fmt/format.h>

#include <vector>

#include "korvalith/net/get_ssl_cert.hpp"
#include "korvalith/net/http_client.hpp"
#include "korvalith/pycurl_util/pycurl_util.hpp"
#include "korvalith/util/escape.hpp"

namespace korvalith::client::connection {

namespace {

const char* const kUnknownError = "unknown error. Contact support if this persists";

// The reporting side shared by both thread bodies.
class Reporter {
 public:
  Reporter(std::shared_ptr<logs::Logger> logger, std::string connection_id, actors::Mailbox mailbox)
      : logger_(std::move(logger)), connection_id_(std::move(connection_id)), mailbox_(std::move(mailbox)) {}

  const std::shared_ptr<logs::Logger>& logger() const { return logger_; }

  // err is the request error's text or the decoder's log text; msg the reason text. An error
  // object never equals a text, so after a request error both lines are logged.
  void fail(const std::string& err, const std::string& msg, bool err_is_error_object) {
    // Both may quote the server (an engine's error, a reply's text).
    logger_->warning("%s", escape_controls(err));
    if (err_is_error_object || err != msg) logger_->info("%s", escape_controls(msg));
    mailbox_.send(ClientEvents::SERVICE_DISCOVERY_FAIL, ServiceDiscoveryFailPayload{connection_id_, msg});
  }

  void succeed(ServiceDiscoveryPayload payload) {
    mailbox_.send(ClientEvents::SERVICE_DISCOVERY, std::move(payload));
  }

  // Decodes the server's reply and reports what it gives.
  void report_reply(const std::string& body, long status_code) {
    try {
      succeed(decode_service_discovery(connection_id_, body, status_code, logger_));
    } catch (const ServiceDiscoveryFail& failure) {
      fail(failure.logger_msg(), failure.gui_msg(), false);
    }
  }

  // Runs a thread body. Whatever else goes wrong in it, the attempt must not wait for a report
  // that never comes.
  template <class Body>
  void guard(Body body) {
    try {
      body();
    } catch (...) {
      logger_->exception("C-%s service discovery failed", connection_id_);
      try {
        fail("service discovery failed unexpectedly", kUnknownError, true);
      } catch (...) {}
    }
  }

  // Logs the certificate that the host presents, line by line, fetched through the configured
  // proxy like the request was; a failure to fetch it is logged and does not keep the failure
  // report from going out.
  void log_certificate(const std::string& host, const world::HttpConfig& http_config) {
    try {
      std::optional<net::ProxySettings> proxy;
      if (http_config.proxy) proxy = http_config.proxy->socks();
      std::string pem = net::get_ssl_cert(host, proxy);
      size_t start = 0;
      for (;;) {
        size_t end = pem.find('\n', start);
        std::string line = pem.substr(start, end == std::string::npos ? std::string::npos : end - start);
        auto first = line.find_first_not_of(" \t\r\n\v\f");
        auto last = line.find_last_not_of(" \t\r\n\v\f");
        logger_->info("%s",
                      first == std::string::npos ? std::string() : line.substr(first, last - first + 1));
        if (end == std::string::npos || end + 1 == pem.size()) break;
        start = end + 1;
      }
    } catch (const std::exception& e) {
      logger_->warning("unable to get the certificate of %s: %s", host, e.what());
    }
  }

 private:
  std::shared_ptr<logs::Logger> logger_;
  std::string connection_id_;
  actors::Mailbox mailbox_;
};

}  // namespace

void requests_service_discovery(std::string url, defs::RequestHeaders headers, std::string connection_id,
                                actors::Mailbox client_mailbox, world::HttpConfig http_config,
                                Timings timings) {
  Reporter reporter(logs::logger(loggers::REQUESTS_SERVICE_DISCOVERY), connection_id,
                    std::move(client_mailbox));
  reporter.guard([&] {
    net::HttpResponse response;
    try {
      net::HttpOptions options = net::http_options(http_config.requests());
      options.body_limit = DISCOVERY_BODY_LIMIT;
      net::HttpHeaders request_headers(headers.begin(), headers.end());
      response = net::http_get(url, request_headers, timings.REQUESTS_DISCOVERY_TIMEOUT, options);
    } catch (const net::HttpError& error) {
      std::string host = url_netloc(url);
      switch (error.kind()) {
        case net::HttpError::Kind::tls:
          reporter.log_certificate(host, http_config);
          return reporter.fail(error.what(), fmt::format("SSL error - connection to \"{}\" not secure", host),
                               true);
        case net::HttpError::Kind::timeout:
          return reporter.fail(error.what(),
                               fmt::format("timeout after {}s", timings.REQUESTS_DISCOVERY_TIMEOUT), true);
        case net::HttpError::Kind::connection:
        case net::HttpError::Kind::proxy:
          return reporter.fail(error.what(), "unable to connect to server. Check network connection", true);
        default: return reporter.fail(error.what(), kUnknownError, true);
      }
    } catch (const std::exception& error) {
      return reporter.fail(error.what(), kUnknownError, true);
    }
    reporter.report_reply(response.body, response.status);
  });
}

void pycurl_service_discovery(std::string url, defs::RequestHeaders headers, std::string connection_id,
                              actors::Mailbox client_mailbox, world::HttpConfig http_config,
                              Timings timings) {
  Reporter reporter(logs::logger(loggers::PYCURL_DISCOVERY_REQUESTER), connection_id,
                    std::move(client_mailbox));
  reporter.guard([&] {
    pycurl_util::MemoryWriter body;
    std::size_t body_size = 0;
    std::vector<std::pair<int, std::string>> debug_output;
    std::size_t debug_size = 0;
    pycurl_util::CurlResult result;
    try {
      pycurl_util::BuildCurlOptions options;
      options.method = "GET";
      options.url = url;
      options.auth = std::nullopt;
      options.headers = pycurl_util::headers_to_list(headers);
      options.max_redirects = 1;
      options.timeout = timings.PYCURL_DISCOVERY_TIMEOUT;
      options.connect_timeout = timings.PYCURL_DISCOVERY_TIMEOUT;
      options.user_agent = std::nullopt;
      options.post_data = std::nullopt;
      options.location_trusted = false;
      options.body_writer = [&body, &body_size](std::string_view data) {
        // Stops the transfer, as the first engine's parser does.
        if (data.size() > DISCOVERY_BODY_LIMIT - body_size) throw RuntimeError("body limit exceeded");
        body_size += data.size();
        body.write(data);
      };
      options.extra = http_config.pycurl();
      auto [curl, response_headers] = pycurl_util::build_curl(options);
      curl->setopt(pycurl_util::VERBOSE, 1L);
      curl->setopt(pycurl_util::DEBUGFUNCTION,
                   pycurl_util::DebugFunction([&debug_output, &debug_size](int type, std::string_view bytes) {
                     if (bytes.size() > DISCOVERY_DEBUG_TRACE_LIMIT - debug_size)
                       return;  // the trace is full
                     debug_size += bytes.size();
                     debug_output.emplace_back(type, std::string(bytes));
                   }));
      pycurl_util::ExitQueue exit_queue;
      result = pycurl_util::multi_execute(*curl, body, exit_queue);
    } catch (const std::exception& error) {
      return reporter.fail(error.what(), kUnknownError, true);
    }
    if (!result.ok) {
      if (result.failure->is_ssl_error()) reporter.log_certificate(url_netloc(url), http_config);
      return reporter.fail(result.failure->full_error_msg(), result.failure->to_string(), false);
    }
    reporter.report_reply(body.read(), result.success->status_code);
  });
}

}  // namespace korvalith::client::connection
