#include "korvalith/net/http_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cctype>

#include "korvalith/net/base64.hpp"
#include "korvalith/net/connector.hpp"
#include "korvalith/net/endpoint.hpp"
#include "korvalith/net/errors.hpp"
#include "korvalith/net/tcp_socket.hpp"
#include "korvalith/util/text.hpp"

namespace korvalith::net {

const char* to_string(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::timeout: return "timeout";
    case HttpError::Kind::connection: return "connection";
    case HttpError::Kind::tls: return "tls";
    case HttpError::Kind::proxy: return "proxy";
    case HttpError::Kind::invalid_url: return "invalid_url";
    case HttpError::Kind::other: return "other";
  }
  return "other";
}

namespace {

namespace http = boost::beast::http;
using clock = std::chrono::steady_clock;

struct Url {
  bool https = false;
  std::string host;
  int port = 0;
  std::string target;  // path and query
  std::string authority() const {
    bool ipv6 = host.find(':') != std::string::npos;
    std::string h = ipv6 ? "[" + host + "]" : host;
    return (https ? port == 443 : port == 80) ? h : h + ":" + std::to_string(port);
  }
};

Url parse_url(const std::string& text) {
  auto invalid = [&](const std::string& why) {
    return HttpError(HttpError::Kind::invalid_url, "Invalid URL '" + text + "': " + why);
  };
  Url url;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos) throw invalid("no scheme");
  std::string scheme = text.substr(0, scheme_end);
  if (iequals_ascii(scheme, "https")) {
    url.https = true;
  } else if (!iequals_ascii(scheme, "http")) {
    throw invalid("unsupported scheme " + scheme);
  }
  std::string rest = text.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, path_start);
  std::string target = path_start == std::string::npos ? "/" : rest.substr(path_start);
  if (auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
  if (target.empty() || target[0] != '/') target = "/" + target;
  url.target = target;
  if (authority.find('@') != std::string::npos) throw invalid("credentials in the URL are not supported");
  try {
    HostPort split = parse_host_port(authority);
    url.host = std::move(split.host);
    url.port = split.port.value_or(url.https ? 443 : 80);
  } catch (const HostPortError& error) {
    throw invalid(error.what());
  }
  return url;
}

double seconds_left(clock::time_point deadline) {
  double left = std::chrono::duration<double>(deadline - clock::now()).count();
  if (left <= 0) throw TimeoutError("timed out");
  return left;
}

// Beast's synchronous stream over a ByteStream, each call bounded by the request's deadline.
// Errors of the stream are kept and thrown again after Beast gives up.
class BeastDeadlineStream {
 public:
  BeastDeadlineStream(ByteStream& stream, clock::time_point deadline)
      : stream_(stream), deadline_(deadline) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      return call(ec, [&] {
        std::size_t n = stream_.recv({static_cast<std::uint8_t*>(b.data()), b.size()});
        if (n == 0) ec = boost::asio::error::eof;
        return n;
      });
    }
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      return call(ec, [&] { return stream_.send({static_cast<const std::uint8_t*>(b.data()), b.size()}); });
    }
    return 0;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  void rethrow_if_failed() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  template <class F>
  std::size_t call(boost::system::error_code& ec, F&& f) {
    try {
      stream_.set_timeout(seconds_left(deadline_));
      return f();
    } catch (...) {
      failure_ = std::current_exception();
      ec = boost::asio::error::operation_aborted;
      return 0;
    }
  }

  ByteStream& stream_;
  clock::time_point deadline_;
  std::exception_ptr failure_;
};

std::string format_seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

HttpResponse perform(const Url& url, const HttpHeaders& headers, double timeout, const HttpOptions& options) {
  const auto deadline =
      clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout));
  // Plain HTTP through an HTTP proxy goes as an absolute-form request; everything else
  // through a tunnel.
  const bool forward = !url.https && options.proxy && options.proxy->type == ProxyKind::http;

  TcpSocket tcp;
  tcp.set_nodelay(true);
  tcp.set_timeout(seconds_left(deadline));
  if (forward) {
    const auto& p = *options.proxy;
    try {
      tcp.connect(p.host, p.port);
    } catch (const Error& error) {
      throw ProxyError(ProxyError::Kind::connection,
                       std::string("Error connecting to HTTP proxy ") + p.host + ":" +
                           std::to_string(p.port) + ": " + error.what(),
                       std::current_exception());
    }
  } else {
    if (options.proxy) tcp.set_proxy(*options.proxy);
    tcp.connect(url.host, url.port);
  }

  std::shared_ptr<TlsSocket> tls;
  ByteStream* stream = &tcp;
  if (url.https) {
    tcp.set_timeout(seconds_left(deadline));
    tls = TlsSocket::wrap(std::move(tcp), url.host, options.trust);
    stream = tls.get();
  }

  http::request<http::empty_body> request{
      http::verb::get, forward ? (std::string("http://") + url.authority() + url.target) : url.target, 11};
  bool has_host = false, has_agent = false, has_connection = false;
  for (const auto& [name, value] : headers) {
    request.insert(name, value);
    has_host |= iequals_ascii(name, "Host");
    has_agent |= iequals_ascii(name, "User-Agent");
    has_connection |= iequals_ascii(name, "Connection");
  }
  if (!has_host) request.set(http::field::host, url.authority());
  if (!has_agent) request.set(http::field::user_agent, "korvalith");
  if (!has_connection) request.set(http::field::connection, "close");
  if (forward && options.proxy->username && options.proxy->password)
    request.set(http::field::proxy_authorization,
                basic_authorization(*options.proxy->username, *options.proxy->password));

  BeastDeadlineStream beast_stream(*stream, deadline);
  boost::system::error_code ec;
  http::write(beast_stream, request, ec);
  if (ec) {
    beast_stream.rethrow_if_failed();
    throw OsError(ECONNRESET, "Connection aborted: " + ec.message());
  }

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(options.body_limit);
  // The head first: read() alone parses eagerly, and this Beast then loses the body-limit error
  // of a Content-Length that arrived together with the first body bytes.
  http::read_header(beast_stream, buffer, parser, ec);
  if (!ec) http::read(beast_stream, buffer, parser, ec);
  if (ec) {
    beast_stream.rethrow_if_failed();
    if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
        ec == http::error::partial_message)
      throw OsError(ECONNRESET,
                    "Connection aborted: remote end closed connection without a complete response");
    throw RuntimeError("invalid HTTP response: " + ec.message());
  }
  if (tls)
    tls->close();
  else
    tcp.close();

  auto& message = parser.get();
  HttpResponse response;
  response.status = static_cast<int>(message.result_int());
  response.reason = std::string(message.reason());
  for (const auto& field : message)
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  response.body = std::move(message.body());
  return response;
}

}  // namespace

HttpOptions http_options(const world::RequestsOptions& requests) {
  HttpOptions options;
  if (requests.proxy) options.proxy = requests.proxy->socks();
  options.trust = trust_settings(requests);
  return options;
}

HttpOptions http_options(const world::HttpConfig& config) { return http_options(config.requests()); }

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (iequals_ascii(key, name)) return value;
  return std::nullopt;
}

HttpResponse http_get(const std::string& url_text, const HttpHeaders& headers, double timeout,
                      const HttpOptions& options) {
  Url url = parse_url(url_text);
  const std::string where = url.host + ":" + std::to_string(url.port);
  try {
    return perform(url, headers, timeout, options);
  } catch (const HttpError&) {
    throw;
  } catch (const ProxyError& error) {
    // A proxy that stops answering is a time-out like any other.
    bool timed_out = false;
    if (error.socket_error()) {
      try {
        std::rethrow_exception(error.socket_error());
      } catch (const TimeoutError&) {
        timed_out = true;
      } catch (...) {}
    }
    if (timed_out)
      throw HttpError(
          HttpError::Kind::timeout,
          "Request to " + where + " timed out after " + format_seconds(timeout) + "s: " + error.what(),
          std::current_exception());
    throw HttpError(HttpError::Kind::proxy, std::string("Proxy error: ") + error.what(),
                    std::current_exception());
  } catch (const TlsError& error) {
    throw HttpError(HttpError::Kind::tls, "TLS error with " + where + ": " + error.what(),
                    std::current_exception());
  } catch (const TimeoutError& error) {
    throw HttpError(HttpError::Kind::timeout,
                    "Request to " + where + " timed out after " + format_seconds(timeout) + "s",
                    std::current_exception());
  } catch (const NameResolutionError& error) {
    throw HttpError(HttpError::Kind::connection, "Failed to resolve " + url.host + ": " + error.what(),
                    std::current_exception());
  } catch (const OsError& error) {
    throw HttpError(HttpError::Kind::connection, "Connection to " + where + " failed: " + error.what(),
                    std::current_exception());
  } catch (const std::exception& error) {
    throw HttpError(HttpError::Kind::other, "Request to " + where + " failed: " + error.what(),
                    std::current_exception());
  }
}

}  // namespace korvalith::net
