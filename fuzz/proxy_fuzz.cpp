// The proxy client's negotiation against a proxy whose replies are the input. First byte: the
// proxy kind (low two bits: SOCKS4, SOCKS5, HTTP), whether it resolves names (bit 2), whether the
// client gives a user name and password (bit 3), whether the target is a name (bit 4; only with
// the proxy resolving, so the client never looks a name up itself), and
// the largest piece one receive hands out (high bits). Every failure must be a ProxyError, and a
// tunnel must never take bytes beyond the reply (the TLS hand-shake comes next on the stream).
#include <algorithm>
#include <span>
#include <string>

#include "fuzz_support.hpp"
#include "korvalith/net/errors.hpp"
#include "korvalith/net/proxy.hpp"

namespace {

using namespace korvalith::net;

class ScriptedProxy final : public ByteStream {
 public:
  ScriptedProxy(std::span<const std::uint8_t> replies, std::size_t piece)
      : replies_(replies), piece_(piece) {}

  std::size_t send(std::span<const std::uint8_t> data) override { return data.size(); }
  std::size_t recv(std::span<std::uint8_t> data) override {
    std::size_t n = std::min({data.size(), piece_, replies_.size() - taken_});
    std::copy_n(replies_.begin() + static_cast<long>(taken_), n, data.begin());
    taken_ += n;
    return n;
  }
  void set_timeout(Timeout seconds) override { timeout_ = seconds; }
  Timeout timeout() const override { return timeout_; }

  std::size_t taken() const { return taken_; }

 private:
  std::span<const std::uint8_t> replies_;
  std::size_t piece_;
  std::size_t taken_ = 0;
  Timeout timeout_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const ProxyKind kinds[] = {ProxyKind::socks4, ProxyKind::socks5, ProxyKind::http, ProxyKind::http};
  ProxySettings settings;
  settings.type = kinds[control & 3];
  settings.host = "proxy.example";
  settings.port = 1080;
  settings.rdns = (control & 4) != 0;
  if (control & 8) {
    settings.username = "user";
    settings.password = "secret";
  }
  const std::string host = settings.rdns == true && (control & 16) ? "server.example" : "192.0.2.7";
  const std::span<const std::uint8_t> replies(data + 1, size - 1);
  ScriptedProxy proxy(replies, 1 + (control >> 5) * 64);
  try {
    ProxyBoundAddress bound = proxy_negotiate(proxy, settings, host, 443);
    if (settings.type == ProxyKind::http) {
      const std::string_view text = korvalith::fuzz::as_text(replies.data(), replies.size());
      if (proxy.taken() != text.find("\r\n\r\n") + 4)
        korvalith::fuzz::broken("proxy", "took bytes beyond the reply head");
    }
    if (bound.port < 0 || bound.port > 65535) korvalith::fuzz::broken("proxy", "bound port out of range");
  } catch (const ProxyError& error) {
    const std::string_view sent = korvalith::fuzz::as_text(replies.data(), replies.size());
    if (std::string(error.what()).find("secret") != std::string::npos &&
        sent.find("secret") == std::string_view::npos)
      korvalith::fuzz::broken("proxy", "a failure shows the password");
  } catch (const std::exception& error) {
    korvalith::fuzz::undocumented("proxy", error);
  }
  return 0;
}
