/*
 * Checks that updated() lays a partial HttpConfigUpdate over a config without changing the base,
 * and that the text forms of both leave out the proxy's password.
 */
#include <gtest/gtest.h>

#include "korvalith/world/http_config.hpp"

using namespace korvalith::world;

namespace {

HttpConfig sample() {
  return HttpConfig{
      Proxy{"http", "proxy.local", "3128", std::pair{std::string("bob"), std::string("hunter2-secret")}},
      true, "requests", "/etc/ssl/custom.pem"};
}

}  // namespace

TEST(HttpConfigUpdate, GivenFieldsWinAndTheOthersStay) {
  const HttpConfig base = sample();
  struct Case {
    HttpConfigUpdate update;
    HttpConfig expected;
  };
  HttpConfig no_verify = base;
  no_verify.ssl_verify = false;
  HttpConfig no_proxy = base;
  no_proxy.proxy.reset();
  HttpConfig curl = base;
  curl.engine = "pycurl";
  // The update's proxy is an optional inside an optional: std::nullopt leaves the base's proxy
  // alone, while an empty optional Proxy is a given value that removes it.
  const std::vector<Case> cases = {
      {{}, base},
      {{std::nullopt, false, std::nullopt}, no_verify},
      {{std::optional<Proxy>(), std::nullopt, std::nullopt}, no_proxy},
      {{std::nullopt, std::nullopt, "pycurl"}, curl},
  };
  for (const auto& c : cases) EXPECT_EQ(updated(base, c.update), c.expected) << c.update.to_string();
  EXPECT_EQ(base, sample());
}

TEST(HttpConfigText, ShowsTheProxyRedacted) {
  const HttpConfig config = sample();
  const HttpConfigUpdate update{config.proxy, false, std::nullopt};
  for (const std::string& text : {config.to_string(), update.to_string()}) {
    EXPECT_EQ(text.find("hunter2-secret"), std::string::npos) << text;
    EXPECT_NE(text.find("proxy.local"), std::string::npos) << text;
  }
  // Only given fields appear, in the form of a Python dict; a proxy given as empty shows as None,
  // an absent one not at all.
  EXPECT_EQ((HttpConfigUpdate{std::nullopt, false, std::nullopt}).to_string(), "{'ssl_verify': False}");
  EXPECT_EQ((HttpConfigUpdate{std::optional<Proxy>(), std::nullopt, "pycurl"}).to_string(),
            "{'proxy': None, 'engine': 'pycurl'}");
}
