#include <gtest/gtest.h>

#include "korvalith/world/http_config.hpp"

namespace {

using korvalith::Json;
using korvalith::world::HttpConfig;
using korvalith::world::Proxy;

TEST(HttpConfigEngines, OptionsOfBothEngines) {
  struct Case {
    const char* name;
    HttpConfig config;
    Json requests;
    Json pycurl;
  };
  auto with = [](std::optional<Proxy> proxy, bool verify, std::optional<std::string> ca) {
    HttpConfig c;
    c.proxy = std::move(proxy);
    c.ssl_verify = verify;
    c.cacert_file = std::move(ca);
    return c;
  };
  std::vector<Case> cases = {
      {"defaults", HttpConfig{}, Json{{"proxy", nullptr}, {"ssl_verify", true}, {"cacert_file", nullptr}},
       Json{{"ssl_verify", true}}},
      {"no checking, a certificate file", with(std::nullopt, false, "/etc/ca.pem"),
       Json{{"proxy", nullptr}, {"ssl_verify", false}, {"cacert_file", "/etc/ca.pem"}},
       Json{{"ssl_verify", false}, {"ca_file", "/etc/ca.pem"}}},
      {"SOCKS5 with a user", with(Proxy{"socks5", "proxy.lan", "1080", std::make_pair("u", "p w")}, true, std::nullopt),
       Json{{"proxy", {{"type", "socks5"}, {"host", "proxy.lan"}, {"port", "1080"}, {"auth", {"u", "p w"}}}},
            {"ssl_verify", true},
            {"cacert_file", nullptr}},
       Json{{"proxy", "socks5h://proxy.lan:1080"}, {"proxy_auth", {"u", "p w"}}, {"ssl_verify", true}}},
      {"SOCKS4", with(Proxy{"socks4", "10.1.1.1", "1080", std::nullopt}, true, std::nullopt),
       Json{{"proxy", {{"type", "socks4"}, {"host", "10.1.1.1"}, {"port", "1080"}, {"auth", nullptr}}},
            {"ssl_verify", true},
            {"cacert_file", nullptr}},
       Json{{"proxy", "socks4://10.1.1.1:1080"}, {"proxy_auth", nullptr}, {"ssl_verify", true}}},
      {"HTTP on IPv6", with(Proxy{"http", "::1", "3128", std::nullopt}, true, std::nullopt),
       Json{{"proxy", {{"type", "http"}, {"host", "::1"}, {"port", "3128"}, {"auth", nullptr}}},
            {"ssl_verify", true},
            {"cacert_file", nullptr}},
       Json{{"proxy", "http://[::1]:3128"}, {"proxy_auth", nullptr}, {"ssl_verify", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.config.requests(), c.requests);
    EXPECT_EQ(c.config.pycurl(), c.pycurl);
    EXPECT_FALSE(c.config.requests().contains("headers"));
    EXPECT_FALSE(c.config.requests().contains("timeout"));
  }
}

TEST(HttpConfigEngines, LibcurlOptionsRefuseAProxyTheSocketClientWouldRefuse) {
  HttpConfig config;
  config.proxy = Proxy{"ftp", "proxy.lan", "21", std::nullopt};
  EXPECT_THROW(config.pycurl(), korvalith::RuntimeError);
  config.proxy = Proxy{"http", "proxy.lan", "port", std::nullopt};
  EXPECT_THROW(config.pycurl(), korvalith::RuntimeError);
}

}  // namespace
