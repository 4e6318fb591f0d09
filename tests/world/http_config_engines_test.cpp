/*
 * Checks how one HttpConfig is turned into the options of two HTTP engines. Each table row holds a
 * config with the result expected from requests() and from pycurl(), so the rows show where the
 * two differ: requests() passes the proxy on as a record, while pycurl() splits it into a URL and
 * a user with password.
 */
#include <gtest/gtest.h>

#include "korvalith/world/http_config.hpp"

namespace {

using korvalith::world::HttpConfig;
using korvalith::world::Proxy;
using korvalith::world::PycurlOptions;
using korvalith::world::RequestsOptions;

TEST(HttpConfigEngines, OptionsOfBothEngines) {
  struct Case {
    const char* name;
    HttpConfig config;
    RequestsOptions requests;
    PycurlOptions pycurl;
  };
  auto with = [](std::optional<Proxy> proxy, bool verify, std::optional<std::string> ca) {
    HttpConfig c;
    c.proxy = std::move(proxy);
    c.ssl_verify = verify;
    c.cacert_file = std::move(ca);
    return c;
  };
  const auto user = std::make_pair(std::string("u"), std::string("p w"));
  const Proxy socks5{"socks5", "proxy.lan", "1080", user};
  const Proxy socks4{"socks4", "10.1.1.1", "1080", std::nullopt};
  const Proxy http6{"http", "::1", "3128", std::nullopt};
  std::vector<Case> cases = {
      {"defaults", HttpConfig{}, RequestsOptions{std::nullopt, true, std::nullopt},
       PycurlOptions{std::nullopt, std::nullopt, true, std::nullopt}},
      {"no checking, a certificate file", with(std::nullopt, false, "/etc/ca.pem"),
       RequestsOptions{std::nullopt, false, "/etc/ca.pem"},
       PycurlOptions{std::nullopt, std::nullopt, false, "/etc/ca.pem"}},
      {"an empty certificate file name", with(std::nullopt, true, ""),
       RequestsOptions{std::nullopt, true, ""},
       PycurlOptions{std::nullopt, std::nullopt, true, std::nullopt}},
      {"SOCKS5 with a user", with(socks5, true, std::nullopt), RequestsOptions{socks5, true, std::nullopt},
       PycurlOptions{"socks5h://proxy.lan:1080", user, true, std::nullopt}},
      {"SOCKS4", with(socks4, true, std::nullopt), RequestsOptions{socks4, true, std::nullopt},
       PycurlOptions{"socks4://10.1.1.1:1080", std::nullopt, true, std::nullopt}},
      {"HTTP on IPv6", with(http6, true, std::nullopt), RequestsOptions{http6, true, std::nullopt},
       PycurlOptions{"http://[::1]:3128", std::nullopt, true, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.config.requests(), c.requests);
    EXPECT_EQ(c.config.pycurl(), c.pycurl);
  }
}

TEST(HttpConfigEngines, LibcurlOptionsRefuseAProxyTheSocketClientWouldRefuse) {
  HttpConfig config;
  // The type is wrong here and the port is good; below it is the other way round, so each is
  // refused by itself.
  config.proxy = Proxy{"ftp", "proxy.lan", "21", std::nullopt};
  EXPECT_THROW(config.pycurl(), korvalith::RuntimeError);
  config.proxy = Proxy{"http", "proxy.lan", "port", std::nullopt};
  EXPECT_THROW(config.pycurl(), korvalith::RuntimeError);
}

}  // namespace
