#include <fmt/format.h>

#include <limits>
#include <string_view>

#include "korvalith/client/connection/service_discovery.hpp"
#include "korvalith/client/connection/whole_number.hpp"
#include "korvalith/util/escape.hpp"
#include "korvalith/util/json.hpp"
#include "korvalith/util/text.hpp"

namespace korvalith::client::connection {

namespace {

constexpr size_t kBodyLogChars = 8192;
// Longest value text that a failure's description quotes.
constexpr size_t kDescribedChars = 100;

// A value as a failure's description quotes it: ASCII JSON text, cut after kDescribedChars.
std::string brief(const Json& value) {
  std::string text = value.dump(-1, ' ', true);
  if (text.size() > kDescribedChars) text = text.substr(0, kDescribedChars) + "...";
  return text;
}

// The first `count` characters (code points) of valid UTF-8 text.
std::string first_chars(const std::string& text, size_t count) {
  size_t i = 0, chars = 0;
  while (i < text.size() && chars < count) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    ++chars;
  }
  return text.substr(0, std::min(i, text.size()));
}

// Removes trailing white space from one line of valid UTF-8: the ASCII blanks and the Unicode
// spaces (U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F, U+3000), so a line of nothing but
// spaces counts as empty.
void strip_trailing_space(std::string& line) {
  auto ends_with = [&line](std::string_view tail) {
    return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (;;) {
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\x1f')) {
      line.pop_back();
    } else if (ends_with("\xc2\xa0")) {
      line.resize(line.size() - 2);
    } else if (ends_with("\xe1\x9a\x80") || ends_with("\xe2\x80\xaf") || ends_with("\xe2\x81\x9f") ||
               ends_with("\xe3\x80\x80") ||
               (line.size() >= 3 && static_cast<unsigned char>(line[line.size() - 3]) == 0xE2 &&
                static_cast<unsigned char>(line[line.size() - 2]) == 0x80 &&
                static_cast<unsigned char>(line.back()) >= 0x80 &&
                static_cast<unsigned char>(line.back()) <= 0x8A)) {
      line.resize(line.size() - 3);
    } else {
      return;
    }
  }
}

// Lines split at every line boundary a text can hold (\n, \r, \r\n, \v, \f, \x1c-\x1e, U+0085,
// U+2028, U+2029), each with trailing white space removed.
std::vector<std::string> stripped_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  auto flush = [&] {
    strip_trailing_space(line);
    lines.push_back(line);
    line.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      flush();
    } else if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) {
      flush();
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      ++i;
      flush();
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      i += 2;
      flush();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  if (!line.empty()) flush();
  return lines;
}

// Malformed reply: the text is the failure's description.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A heartbeat value: a JSON number cut toward zero, or a text holding a decimal whole number.
std::int64_t heartbeat_value(const Json& value) {
  try {
    return whole_number(value, std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max(), Fractions::truncated);
  } catch (const NotAWholeNumber& e) {
    throw Malformed(std::string("heartbeat value ") + e.what());
  }
}

std::optional<Json> optional_value(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  return *it;
}

}  // namespace

ServiceDiscoveryFail::ServiceDiscoveryFail(std::string logger_msg, std::optional<std::string> gui_msg)
    : RuntimeError(logger_msg),
      logger_msg_(std::move(logger_msg)),
      gui_msg_(gui_msg && !gui_msg->empty() ? *gui_msg : logger_msg_) {}

ServiceDiscoveryPayload decode_service_discovery(const std::string& connection_id,
                                                 const std::string& response, long status_code,
                                                 const std::shared_ptr<logs::Logger>& logger) {
  if (!is_utf8(response)) throw ServiceDiscoveryFail("Service discovery response is not utf-8");
  const std::string& body = response;

  auto log_response_body = [&](const std::string& err_msg) {
    if (!logger) return;
    logger->warning("%s", err_msg);
    for (const auto& line : stripped_lines(first_chars(body, kBodyLogChars)))
      if (!line.empty()) logger->warning("%s", escape_controls(line));
  };

  if (status_code != 200) {
    std::string err = fmt::format("HTTP {} from service discovery", status_code);
    log_response_body(err);
    throw ServiceDiscoveryFail(err, err);
  }

  auto not_json = [&] {
    log_response_body("Service discovery response body is not JSON");
    return ServiceDiscoveryFail("Service discovery response body is not JSON",
                                "Korvalith is currently experiencing problems");
  };
  Json reply;
  try {
    reply = parse_json(body);
  } catch (const Json::exception&) {
    throw not_json();
  } catch (const JsonTooDeep&) {
    throw not_json();
  }

  Json address, port, version;
  std::int64_t interval = 0, timeout = 0;
  std::optional<Json> api, remote_address;
  try {
    if (!reply.is_object())
      throw Malformed(fmt::format("response is a JSON {}, not an object", reply.type_name()));
    auto client = reply.find("client");
    if (client == reply.end()) throw Malformed("response has no 'client'");
    if (!client->is_array() || client->size() != 3)
      throw Malformed(fmt::format("'client' is not a list of three values: {}", brief(*client)));
    address = (*client)[0];
    port = (*client)[1];
    version = (*client)[2];
    Json heartbeat = reply.contains("heartbeat") ? reply["heartbeat"] : Json::array({3, 10});
    if (!heartbeat.is_array())
      throw Malformed(fmt::format("'heartbeat' is not a list: {}", brief(heartbeat)));
    if (heartbeat.size() < 2)
      throw Malformed(fmt::format("'heartbeat' has fewer than two values: {}", brief(heartbeat)));
    interval = heartbeat_value(heartbeat[0]);
    timeout = heartbeat_value(heartbeat[1]);
    api = optional_value(reply, "api");
    remote_address = optional_value(reply, "remoteAddress");
  } catch (const Malformed& e) {
    log_response_body(e.what());
    throw ServiceDiscoveryFail(e.what(), "Response from service discovery is malformed");
  }

  if (interval < 1 || timeout < 5)
    throw ServiceDiscoveryFail(fmt::format("Heartbeat timeout [{}, {}] too low", interval, timeout));

  // The port stays as the reply gives it (a text stays a text), but it must name a TCP port.
  try {
    whole_number(port, 1, 65535);
  } catch (const NotAWholeNumber& e) {
    throw ServiceDiscoveryFail(std::string("Service discovery port ") + e.what());
  }

  return ServiceDiscoveryPayload{connection_id, address, port, version, api, Heartbeat{interval, timeout},
                                 remote_address};
}

std::string url_netloc(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = url.find_first_of("/?#", start);
  std::string netloc = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  auto at = netloc.rfind('@');
  if (at != std::string::npos) netloc = netloc.substr(at + 1);
  return netloc;
}

}  // namespace korvalith::client::connection
