/*
 * Checks the text forms of a proxy and its translation into socket settings. to_string() must
 * differ between different proxies, yet neither it nor str_redacted() may hold the password.
 * socks() turns the text fields into a checked type and port number, or throws.
 */
#include <gtest/gtest.h>

#include <set>

#include "korvalith/util/errors.hpp"
#include "korvalith/world/proxy.hpp"

using namespace korvalith;
using namespace korvalith::world;

namespace {

const char* kPassword = "Pa55-w0rd-never-shown";

std::vector<Proxy> distinct_proxies() {
  using Auth = std::pair<std::string, std::string>;
  // Two entries differ in the password alone, and one has an empty user and password, which is not
  // the same as no auth. If quotes were put around the raw text, both of the last two would read
  // host='a', port='b', port='1'.
  return {
      {"http", "proxy.local", "3128", std::nullopt},
      {"socks4", "proxy.local", "3128", std::nullopt},
      {"socks5", "proxy.local", "3128", std::nullopt},
      {"http", "proxy.lan", "3128", std::nullopt},
      {"http", "proxy.local", "3129", std::nullopt},
      {"http", "proxy.local", "3128", Auth{"user", kPassword}},
      {"http", "proxy.local", "3128", Auth{"user", "other-password"}},
      {"http", "proxy.local", "3128", Auth{"other-user", kPassword}},
      {"http", "proxy.local", "3128", Auth{"", ""}},
      // Fields whose texts would run together without quoting.
      {"http", "a', port='b", "1", std::nullopt},
      {"http", "a", "b', port='1", std::nullopt},
  };
}

}  // namespace

TEST(ProxyText, DiffersForEveryDifferentProxyAndFromNoProxy) {
  std::set<std::string> texts{proxy_to_string(std::nullopt)};
  for (const auto& proxy : distinct_proxies()) {
    // insert() gives false in second when the text is already there, and the set starts with the
    // text for no proxy, so a clash with that is caught too.
    EXPECT_TRUE(texts.insert(proxy.to_string()).second) << proxy.str_redacted();
  }
}

TEST(ProxyText, IsStableForEqualProxies) {
  for (const auto& proxy : distinct_proxies()) {
    const Proxy copy = proxy;
    EXPECT_EQ(proxy.to_string(), proxy.to_string());
    EXPECT_EQ(copy.to_string(), proxy.to_string());
    EXPECT_EQ(proxy_to_string(copy), proxy.to_string());
  }
}

TEST(ProxyText, NeverHoldsThePassword) {
  const Proxy proxy{"socks5", "10.0.0.1", "1080", std::pair{std::string("alice"), std::string(kPassword)}};
  for (const std::string& text : {proxy.to_string(), proxy.str_redacted(), proxy_str_redacted(proxy)}) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_NE(text.find("10.0.0.1"), std::string::npos) << text;
    EXPECT_NE(text.find("1080"), std::string::npos) << text;
    EXPECT_NE(text.find("socks5"), std::string::npos) << text;
  }
  EXPECT_EQ(proxy.str_redacted(),
            "Proxy(type='socks5', host='10.0.0.1', port='1080', auth=('alice', '***'))");
  EXPECT_EQ(proxy_str_redacted(std::nullopt), "None");
}

TEST(ProxySocks, GivesTheSettingsOfEachKind) {
  struct Case {
    Proxy proxy;
    ProxySettings expected;
  };
  // Ports 1 and 65535 are the two ends of the accepted range; a user and password come out as two
  // separate optional fields.
  const std::vector<Case> cases = {
      {{"http", "h1", "8080", std::nullopt}, {ProxyType::http, "h1", 8080, true, std::nullopt, std::nullopt}},
      // SOCKS4 carries an IPv4 address: the name is resolved here.
      {{"socks4", "h2", "1", std::nullopt}, {ProxyType::socks4, "h2", 1, false, std::nullopt, std::nullopt}},
      {{"socks5", "h3", "65535", std::pair{std::string("u"), std::string("p")}},
       {ProxyType::socks5, "h3", 65535, true, "u", "p"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.proxy.socks(), c.expected) << c.proxy.str_redacted();
}

TEST(ProxySocks, RefusesAnUnknownTypeOrABadPort) {
  // Each row has one fault. 65536 is one above the highest port, and 80x and the leading space
  // show that the whole text must be digits, not just a part of it.
  const std::vector<Proxy> bad = {
      {"ftp", "h", "21", std::nullopt},   {"http", "h", "", std::nullopt},
      {"http", "h", "0", std::nullopt},   {"http", "h", "65536", std::nullopt},
      {"http", "h", "80x", std::nullopt}, {"http", "h", "-1", std::nullopt},
      {"http", "h", " 80", std::nullopt},
  };
  for (const auto& proxy : bad) EXPECT_THROW(proxy.socks(), RuntimeError) << proxy.str_redacted();
}
