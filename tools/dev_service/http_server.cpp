/*
 * Answers one HTTPS request per connection for discovery, the client key and log upload.
 * serve_http completes the TLS hand-shake, lets read_request parse the request through a buffering
 * Reader, records it and picks a handler by method and path. Handlers finish through respond,
 * which also closes the connection, except when discovery is told never to answer. Settings and
 * records live in Impl and are touched under its mutex, which is released before anything is
 * written to the network.
 */
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>

#include "dev_service/multipart.hpp"
#include "dev_service/service_impl.hpp"

namespace korvalith::dev_service {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
// Limits the body in both transfer forms, and is compared with the announced size before that many
// bytes are read.
constexpr size_t kMaxBody = 256 * 1024 * 1024;

// Reads bytes one TLS record at a time and hands out lines and blocks.
class Reader {
 public:
  explicit Reader(TlsConnection& connection) : connection_(connection) {}

  // Returns the next line without its CRLF; an empty string means a blank line. Bytes after the
  // CRLF stay in buffer_ for the next call, so once a Reader exists the request must be read
  // through it and not from the connection directly.
  std::string line() {
    for (;;) {
      auto end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return text;
      }
      if (buffer_.size() > kMaxHead) throw std::runtime_error("header line too long");
      fill();
    }
  }

  // Returns exactly `size` bytes, blocking until they have arrived; PeerClosed from fill() passes
  // through if the client leaves first.
  std::string block(size_t size) {
    while (buffer_.size() < size) fill();
    std::string data = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return data;
  }

 private:
  void fill() {
    char chunk[16384];
    size_t n = connection_.read_some(chunk, sizeof chunk);
    buffer_.append(chunk, n);
  }
  TlsConnection& connection_;
  std::string buffer_;
};

std::string trim(std::string text) {
  auto first = text.find_first_not_of(" \t");
  auto last = text.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Parses the request line, headers and body. Malformed or oversized input throws
// std::runtime_error, and a body with neither chunked encoding nor Content-Length is taken as
// empty.
HttpRequest read_request(Reader& reader, TlsConnection& connection) {
  HttpRequest request;
  std::string start = reader.line();
  auto sp1 = start.find(' ');
  // The target lies between the first and the last space: "GET /client/discover?v=2 HTTP/1.1"
  // gives the path "/client/discover" and the query "v=2". With a single space both searches find
  // the same position, and the line is refused.
  auto sp2 = start.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) throw std::runtime_error("bad request line: " + start);
  request.method = start.substr(0, sp1);
  std::string target = start.substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = target.find('?');
  // Without a '?', q is npos and substr returns the whole target.
  request.path = target.substr(0, q);
  if (q != std::string::npos) request.query = target.substr(q + 1);
  size_t head = start.size();
  for (;;) {
    std::string line = reader.line();
    if (line.empty()) break;
    head += line.size();
    if (head > kMaxHead) throw std::runtime_error("request head too large");
    auto colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("bad header line: " + line);
    request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  // libcurl asks before sending a large body; answering at once spares it a second's wait.
  auto expect = request.header("Expect");
  if (expect && strcasecmp(expect->c_str(), "100-continue") == 0)
    connection.write_all("HTTP/1.1 100 Continue\r\n\r\n");
  auto encoding = request.header("Transfer-Encoding");
  if (encoding && strcasecmp(encoding->c_str(), "chunked") == 0) {
    for (;;) {
      // stoul stops at the first character that is no hex digit, so a size line "1a;x=1" gives 26.
      size_t size = std::stoul(reader.line(), nullptr, 16);
      if (request.body.size() + size > kMaxBody) throw std::runtime_error("body too large");
      if (size == 0) {
        // Trailer lines after the zero-size chunk are read and dropped, up to the blank line that
        // ends the request.
        while (!reader.line().empty()) {}
        break;
      }
      request.body += reader.block(size);
      // Consumes the CRLF that follows the chunk's data; otherwise the next size would be parsed
      // from an empty line.
      reader.line();
    }
  } else if (auto length = request.header("Content-Length")) {
    size_t size = std::stoul(*length);
    if (size > kMaxBody) throw std::runtime_error("body too large");
    request.body = reader.block(size);
  }
  return request;
}

// Sends a whole reply and ends the connection, matching its "Connection: close" header. Each entry
// in extra_headers must bring its own CRLF, since the blank line is appended directly after it.
void respond(TlsConnection& connection, int status, const std::string& reason, const std::string& body,
             const std::string& extra_headers = "") {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n" + extra_headers + "\r\n";
  connection.write_all(head + body);
  connection.close_gracefully();
}

// Extracts user and password from a Basic Authorization header; nullopt for a missing header,
// another scheme, undecodable base64 or a text without a colon.
std::optional<std::pair<std::string, std::string>> basic_credentials(const HttpRequest& request) {
  auto value = request.header("Authorization");
  if (!value || value->size() < 6 || strncasecmp(value->c_str(), "Basic ", 6) != 0) return std::nullopt;
  std::string encoded = trim(value->substr(6));
  std::string decoded(encoded.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()),
                          static_cast<int>(encoded.size()));
  if (n < 0) return std::nullopt;
  decoded.resize(static_cast<size_t>(n));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "YTpiYw=="
  // decodes to 6 bytes, two '=' are found, and the 4 bytes "a:bc" remain.
  size_t padding = std::count(encoded.end() - std::min<size_t>(2, encoded.size()), encoded.end(), '=');
  decoded.resize(decoded.size() - std::min(padding, decoded.size()));
  // Splits at the first colon, so the password may itself contain colons.
  auto colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded.substr(0, colon), decoded.substr(colon + 1));
}

// Holds the connection, reading and dropping whatever comes, until the peer or stop() ends it.
void wait_until_gone(TlsConnection& connection) {
  char sink[4096];
  try {
    // An ended or shut-down socket also polls as readable, so the next read_some throws PeerClosed
    // and ends the loop.
    for (;;)
      if (connection.wait_readable(100)) connection.read_some(sink, sizeof sink);
  } catch (const PeerClosed&) {}
}

void discover(DevService::Impl& impl, TlsConnection& connection) {
  DiscoveryBehaviour behaviour;
  std::optional<std::pair<int, std::string>> reply;
  std::optional<std::pair<std::string, Json>> target;
  {
    // Copies the settings so that the mutex is free during the network writes and during
    // wait_until_gone, which can last until the service stops.
    std::lock_guard lock(impl.mutex);
    behaviour = impl.discovery;
    reply = impl.discovery_reply;
    target = impl.discovery_target;
  }
  // The order sets the precedence: never_answer beats a replaced reply, and a replaced reply beats
  // http_500 and malformed.
  if (behaviour == DiscoveryBehaviour::never_answer) return wait_until_gone(connection);
  if (reply) return respond(connection, reply->first, reply->first == 200 ? "OK" : "Status", reply->second);
  if (behaviour == DiscoveryBehaviour::http_500)
    return respond(connection, 500, "Internal Server Error", R"({"error":"development service failure"})");
  Json host = target ? Json(target->first) : Json("127.0.0.1");
  Json port = target ? target->second : Json(impl.connection_port);
  Json body = Json::object();
  if (behaviour == DiscoveryBehaviour::malformed) {
    body["client"] = Json::array({host, port});
  } else {
    body["client"] = Json::array({host, port, impl.options.version});
  }
  body["heartbeat"] = impl.options.heartbeat;
  if (!impl.options.api.is_null()) body["api"] = impl.options.api;
  body["remoteAddress"] = connection.peer_address();
  respond(connection, 200, "OK", body.dump());
}

void client_key(DevService::Impl& impl, TlsConnection& connection, const HttpRequest& request) {
  auto credentials = basic_credentials(request);
  // Only options.email is accepted here; key_only_email plays no part in this check.
  if (!credentials || credentials->first != impl.options.email ||
      credentials->second != impl.options.password)
    return respond(connection, 401, "Unauthorized", R"({"error":"invalid credentials"})",
                   "WWW-Authenticate: Basic realm=\"korvalith\"\r\n");
  respond(connection, 200, "OK", Json{{"clientKey", impl.options.client_key}}.dump());
}

void logs_submit(DevService::Impl& impl, TlsConnection& connection, const HttpRequest& request) {
  auto content_type = request.header("Content-Type").value_or("");
  std::optional<FormPart> part;
  try {
    part = find_form_part(content_type, request.body, "logs");
  } catch (const std::exception& e) {
    impl.record_protocol_error(std::string("log upload: ") + e.what());
    return respond(connection, 400, "Bad Request", Json{{"error", e.what()}}.dump());
  }
  if (!part) return respond(connection, 400, "Bad Request", R"({"error":"no field \"logs\""})");
  // The number is derived and the upload stored under one lock, so simultaneous uploads get
  // distinct references: "DEV-1", then "DEV-2".
  std::string reference = impl.locked([&] {
    std::string ref = "DEV-" + std::to_string(impl.uploads.size() + 1);
    impl.uploads.push_back(Upload{ref, part->filename, part->content});
    return ref;
  });
  respond(connection, 200, "OK", Json{{"reference", reference}}.dump());
}

}  // namespace

// Searches from the back, so the last of several headers with the same name wins.
std::optional<std::string> HttpRequest::header(const std::string& name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (strcasecmp(it->first.c_str(), name.c_str()) == 0) return it->second;
  return std::nullopt;
}

void serve_http(DevService::Impl& impl, TlsConnection& connection) {
  std::string error;
  if (!connection.accept(error)) return;
  Reader reader(connection);
  HttpRequest request;
  try {
    // A client that leaves mid-request gets no reply and no protocol error; a malformed request
    // gets both.
    request = read_request(reader, connection);
  } catch (const PeerClosed&) {
    return;
  } catch (const std::exception& e) {
    impl.record_protocol_error(std::string("HTTP: ") + e.what());
    return respond(connection, 400, "Bad Request", R"({"error":"bad request"})");
  }
  // Recorded before routing, so requests answered with 401 or 404, or never answered, are counted
  // too. A waiter can therefore wake before the reply has been sent.
  impl.locked([&] { impl.http_requests.push_back(request); });
  if (request.method == "GET" && request.path == "/client/discover") return discover(impl, connection);
  if (request.method == "GET" && request.path == "/client/key") return client_key(impl, connection, request);
  if (request.method == "POST" && request.path == "/client/logs/submit")
    return logs_submit(impl, connection, request);
  respond(connection, 404, "Not Found", R"({"error":"not found"})");
}

}  // namespace korvalith::dev_service
