/*
 * Asks a SOCKS4, SOCKS5 or HTTP proxy for a tunnel over a stream that is already connected to it.
 * proxy_negotiate wraps stream and settings in a Negotiation and hands it to the function for the
 * proxy's type, which sends its request, reads the reply and returns the address the proxy
 * reported. Replies are read to their exact length, because the bytes after them belong to the
 * tunnel. Failures found in a reply leave through Negotiation::fail with a kind and the proxy's
 * name; other errors are wrapped once, in proxy_negotiate.
 */
#include "korvalith/net/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <vector>

#include "korvalith/net/base64.hpp"
#include "korvalith/net/errors.hpp"
#include "korvalith/net/tcp_socket.hpp"
#include "korvalith/util/escape.hpp"

namespace korvalith::net {

const char* to_string(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::socks4: return "SOCKS4";
    case ProxyKind::socks5: return "SOCKS5";
    case ProxyKind::http: return "HTTP";
  }
  return "?";
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// Fails the negotiation with a text that names the proxy (never its password).
class Negotiation {
 public:
  // Keeps references only, so the stream and the settings must outlive this object.
  Negotiation(ByteStream& stream, const ProxySettings& settings) : stream_(stream), settings_(settings) {}

  std::string proxy_name() const {
    return std::string(to_string(settings_.type)) + " proxy " + settings_.host + ":" +
           std::to_string(settings_.port);
  }
  [[noreturn]] void fail(ProxyError::Kind kind, const std::string& what) const {
    throw ProxyError(kind, proxy_name() + " " + escape_controls(what));  // `what` may quote the proxy's reply
  }

  void send(const Bytes& bytes) { stream_.send_all(bytes); }
  Bytes recv(std::size_t n) {
    Bytes out(n);
    try {
      stream_.recv_exact(out);
    } catch (const RuntimeError&) {
      // As a ProxyError the early end passes through proxy_negotiate unchanged, instead of being
      // reported there as a socket error.
      fail(ProxyError::Kind::protocol, "closed the connection unexpectedly");
    }
    return out;
  }
  std::uint8_t recv_byte() { return recv(1)[0]; }

  const ProxySettings& settings() const { return settings_; }

 private:
  ByteStream& stream_;
  const ProxySettings& settings_;
};

// Appends the port high byte first, as SOCKS4 and SOCKS5 both want it: 443 becomes 0x01 0xBB.
void put_port(Bytes& out, int port) {
  out.push_back(static_cast<std::uint8_t>((port >> 8) & 0xff));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
}

// The reverse of put_port, reading two bytes: 0x1F 0x90 gives 8080.
int get_port(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }

std::string ipv4_text(const std::uint8_t* p) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, p, text, sizeof text);
  return text;
}

// inet_pton takes only the full four-part decimal form, so a short form such as "10.1" counts as a
// name.
bool parse_ipv4(const std::string& host, std::array<std::uint8_t, 4>& out) {
  return ::inet_pton(AF_INET, host.c_str(), out.data()) == 1;
}

const char* socks4_reply_text(std::uint8_t code) {
  switch (code) {
    case 0x5B: return "Request rejected or failed";
    case 0x5C: return "Request rejected because SOCKS server cannot connect to identd on the client";
    case 0x5D: return "Request rejected because the client program and identd report different user-ids";
    default: return "Unknown error";
  }
}

// The request is version 4, command 1 (connect), port, IPv4 address and user id. Unlike in SOCKS5,
// the port comes before the address.
ProxyBoundAddress socks4(Negotiation& n, const std::string& host, int port) {
  Bytes request{0x04, 0x01};
  put_port(request, port);
  std::array<std::uint8_t, 4> ip{};
  bool remote_name = false;
  if (!parse_ipv4(host, ip)) {
    // An unset rdns counts as true: the name goes to the proxy.
    if (n.settings().rdns.value_or(true)) {
      // An address 0.0.0.x with x other than zero is the mark by which the proxy knows that a name
      // follows.
      ip = {0, 0, 0, 1};  // SOCKS4a: the proxy resolves the name given after the user id
      remote_name = true;
    } else {
      parse_ipv4(resolve_ipv4(host), ip);
    }
  }
  request.insert(request.end(), ip.begin(), ip.end());
  if (n.settings().username)
    request.insert(request.end(), n.settings().username->begin(), n.settings().username->end());
  // This zero ends the user id and is needed even when there is none; the proxy finds the end of
  // the field, and the start of a name, by it.
  request.push_back(0);
  if (remote_name) {
    request.insert(request.end(), host.begin(), host.end());
    request.push_back(0);
  }
  n.send(request);
  // The reply has a fixed size: a zero byte, the result code (0x5A means granted), two bytes of
  // port and four of address.
  Bytes reply = n.recv(8);
  if (reply[0] != 0x00) n.fail(ProxyError::Kind::protocol, "sent an invalid reply");
  if (reply[1] != 0x5A) {
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", reply[1]);
    n.fail(ProxyError::Kind::refused, "refused the connection to " + host + ":" + std::to_string(port) +
                                          ": " + code + ": " + socks4_reply_text(reply[1]));
  }
  return {ipv4_text(&reply[4]), false, get_port(&reply[2])};
}

const char* socks5_reply_text(std::uint8_t code) {
  switch (code) {
    case 0x01: return "General SOCKS server failure";
    case 0x02: return "Connection not allowed by ruleset";
    case 0x03: return "Network unreachable";
    case 0x04: return "Host unreachable";
    case 0x05: return "Connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "Command not supported, or protocol error";
    case 0x08: return "Address type not supported";
    default: return "Unknown error";
  }
}

// Up to three exchanges in strict order: the choice of an authentication method, the password step
// if the proxy chose it, then the connect request. Each reply is checked before the next message
// is sent.
ProxyBoundAddress socks5(Negotiation& n, const std::string& host, int port) {
  const auto& s = n.settings();
  const bool with_password = s.username && s.password;
  // Version, number of methods, then the methods: 0x00 is no authentication, 0x02 user name and
  // password. The password method is offered only when both values are set, and the proxy may
  // still choose 0x00.
  n.send(with_password ? Bytes{0x05, 0x02, 0x00, 0x02} : Bytes{0x05, 0x01, 0x00});
  Bytes chosen = n.recv(2);
  if (chosen[0] != 0x05) n.fail(ProxyError::Kind::protocol, "sent an invalid reply (not SOCKS5)");
  if (chosen[1] == 0x02 && with_password) {
    // User name and password (RFC 1929).
    if (s.username->size() > 255 || s.password->size() > 255)
      n.fail(ProxyError::Kind::authentication, "cannot take a user name or password longer than 255 bytes");
    // Each length travels in a single byte, which is why longer values are refused above: 256
    // would be sent as 0.
    Bytes auth{0x01, static_cast<std::uint8_t>(s.username->size())};
    auth.insert(auth.end(), s.username->begin(), s.username->end());
    auth.push_back(static_cast<std::uint8_t>(s.password->size()));
    auth.insert(auth.end(), s.password->begin(), s.password->end());
    n.send(auth);
    Bytes status = n.recv(2);
    // The password exchange carries its own version number, 1 rather than 5.
    if (status[0] != 0x01) n.fail(ProxyError::Kind::protocol, "sent an invalid authentication reply");
    if (status[1] != 0x00)
      n.fail(ProxyError::Kind::authentication, "authentication failed for user " + *s.username);
  } else if (chosen[1] == 0xFF) {
    // 0xFF is the proxy's way of saying that none of the offered methods will do.
    n.fail(ProxyError::Kind::authentication, "rejected all offered authentication methods");
  } else if (chosen[1] != 0x00) {
    // Also reached for 0x02 when no password was offered, since the first branch requires
    // with_password.
    n.fail(ProxyError::Kind::protocol, "chose an authentication method that was not offered");
  }

  // Version, command 1 (connect) and a reserved zero; the address type, the address and the port
  // follow.
  Bytes request{0x05, 0x01, 0x00};
  std::array<std::uint8_t, 4> ip{};
  std::array<std::uint8_t, 16> ip6{};
  // Literals are tried first, so they go out as binary addresses whatever rdns says; only real
  // names depend on it.
  if (parse_ipv4(host, ip)) {
    request.push_back(0x01);
    request.insert(request.end(), ip.begin(), ip.end());
  } else if (::inet_pton(AF_INET6, host.c_str(), ip6.data()) == 1) {
    request.push_back(0x04);
    request.insert(request.end(), ip6.begin(), ip6.end());
  } else if (s.rdns.value_or(true)) {
    if (host.size() > 255)
      n.fail(ProxyError::Kind::protocol, "cannot take a host name longer than 255 bytes");
    request.push_back(0x03);
    // The name is preceded by its length in one byte and has no ending zero, unlike in SOCKS4a.
    request.push_back(static_cast<std::uint8_t>(host.size()));
    request.insert(request.end(), host.begin(), host.end());
  } else {
    parse_ipv4(resolve_ipv4(host), ip);
    request.push_back(0x01);
    request.insert(request.end(), ip.begin(), ip.end());
  }
  put_port(request, port);
  n.send(request);

  // The address type is left for later, so a proxy that closes right after its result code still
  // gets that code reported, not an unexpected close.
  Bytes head = n.recv(3);
  if (head[0] != 0x05) n.fail(ProxyError::Kind::protocol, "sent an invalid reply (not SOCKS5)");
  if (head[1] != 0x00) {
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", head[1]);
    n.fail(ProxyError::Kind::refused, "refused the connection to " + host + ":" + std::to_string(port) +
                                          ": " + code + ": " + socks5_reply_text(head[1]));
  }
  // The type decides how many bytes come before the port: 4 for IPv4, 16 for IPv6, or a length
  // byte and that many bytes for a name.
  std::uint8_t type = n.recv_byte();
  ProxyBoundAddress bound;
  if (type == 0x01) {
    Bytes a = n.recv(4);
    bound.host = ipv4_text(a.data());
  } else if (type == 0x04) {
    Bytes a = n.recv(16);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, a.data(), text, sizeof text);
    bound.host = text;
  } else if (type == 0x03) {
    Bytes name = n.recv(n.recv_byte());
    bound.host.assign(name.begin(), name.end());
    bound.host_is_bytes = true;
  } else {
    n.fail(ProxyError::Kind::protocol, "sent an invalid address type");
  }
  // The port closes the reply and must be read even if nobody wants it, or its two bytes would be
  // taken for tunnel data.
  Bytes p = n.recv(2);
  bound.port = get_port(p.data());
  return bound;
}

ProxyBoundAddress http_connect(Negotiation& n, const std::string& host, int port) {
  const auto& s = n.settings();
  std::array<std::uint8_t, 16> ip6{};
  // An IPv6 literal needs brackets to keep its colons apart from the port's: "2001:db8::1" and 443
  // give "[2001:db8::1]:443".
  std::string authority = (::inet_pton(AF_INET6, host.c_str(), ip6.data()) == 1 ? "[" + host + "]" : host) +
                          ":" + std::to_string(port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (s.username && s.password)
    request += "Proxy-Authorization: " + basic_authorization(*s.username, *s.password) + "\r\n";
  request += "\r\n";
  n.send(Bytes(request.begin(), request.end()));

  // One byte at a time, so nothing after the reply head (the TLS hand-shake) is taken; the
  // connect's one time-out bounds the whole head, not each byte.
  std::string reply;
  // The size test must come first: with fewer than four bytes, size() - 4 would wrap around and
  // compare() would throw.
  while (reply.size() < 4 || reply.compare(reply.size() - 4, 4, "\r\n\r\n") != 0) {
    // Bounds the memory a proxy can make us use by never ending its head.
    if (reply.size() > 16384) n.fail(ProxyError::Kind::protocol, "sent a reply head that is too long");
    reply.push_back(static_cast<char>(n.recv_byte()));
  }
  std::string status_line = reply.substr(0, reply.find("\r\n"));
  // Only a well-formed status line opens the tunnel: "HTTP/1.x", a space, three digits, then a
  // space and the reason or nothing ("HTTP/1.1 200 Connection established").
  auto digit = [&](std::size_t i) {
    return i < status_line.size() && status_line[i] >= '0' && status_line[i] <= '9';
  };
  // In "HTTP/1.1 200 OK" index 7 is the minor version, 8 the space, 9 to 11 the status and 12 the
  // space before the reason. With a size of exactly 12 there is no reason, and index 12 is not
  // read.
  const bool well_formed = status_line.rfind("HTTP/1.", 0) == 0 && digit(7) && status_line.size() >= 12 &&
                           status_line[8] == ' ' && digit(9) && digit(10) && digit(11) &&
                           (status_line.size() == 12 || status_line[12] == ' ');
  if (!well_formed) n.fail(ProxyError::Kind::protocol, "sent an invalid reply: " + status_line);
  // Status and reason without the version, such as "407 Proxy Authentication Required"; the
  // refusal text quotes it whole.
  std::string rest = status_line.substr(9);
  // The three digits were checked above, so stoi can neither throw nor meet a sign.
  const int status = std::stoi(rest.substr(0, 3));
  if (status != 200) {
    // 407 is the proxy's own demand for credentials; 401 is treated the same way.
    auto kind = status == 407 || status == 401 ? ProxyError::Kind::authentication : ProxyError::Kind::refused;
    n.fail(kind, "refused the connection to " + authority + ": " + rest);
  }
  return {"0.0.0.0", true, 0};
}

}  // namespace

ProxyBoundAddress proxy_negotiate(ByteStream& stream, const ProxySettings& settings, const std::string& host,
                                  int port) {
  Negotiation n(stream, settings);
  try {
    switch (settings.type) {
      case ProxyKind::socks4: return socks4(n, host, port);
      case ProxyKind::socks5: return socks5(n, host, port);
      case ProxyKind::http: return http_connect(n, host, port);
    }
    // Reached only when the type is none of the three listed values.
    n.fail(ProxyError::Kind::protocol, "has an unknown type");
  } catch (const ProxyError&) {
    // Already has its kind and the proxy's name, so it must not be wrapped again by the handler
    // below.
    throw;
  } catch (const Error& error) {
    throw ProxyError(ProxyError::Kind::socket,
                     "Socket error talking to " + n.proxy_name() + ": " + error.what(),
                     std::current_exception());
  }
}

}  // namespace korvalith::net
