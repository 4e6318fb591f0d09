/*
 * Checks how service addresses are put together: a base without its trailing slash, a path from a
 * small known set, then percent-encoded query values. The base is either given to the factory or
 * taken from the environment, with the built-in one as fallback; a fixture restores the variable
 * that the environment test changes.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "korvalith/build/constants.hpp"
#include "korvalith/defs/url_factory.hpp"
#include "korvalith/util/errors.hpp"

using namespace korvalith;
using korvalith::defs::UrlFactory;

namespace {

std::string q(const std::string& text) { return defs::url_encode(text); }

}  // namespace

TEST(UrlFactoryForms, BuildsEachPathOnTheBase) {
  const UrlFactory factory("https://svc.test:8443/", "desk-1", "world-1", "instance-1");
  // Version and edition go through the same encoder, so the test holds whatever characters the
  // build gives them. The slash that ends the base must not be doubled.
  const std::string discover = "https://svc.test:8443/client/discover?version=" + q(build::version) +
                               "&edition=" + q(build::edition) +
                               "&computer_name=desk-1&world_id=world-1&instance_id=instance-1";
  struct Case {
    std::string path;
    std::string url;
  };
  const Case cases[] = {
      {"discover", discover},
      {"logs/submit", "https://svc.test:8443/client/logs/submit"},
      {"request/abc-123", "https://svc.test:8443/request/abc-123"},
  };
  for (const auto& c : cases) EXPECT_EQ(factory.get(c.path), c.url) << c.path;
}

TEST(UrlFactoryForms, ExtraParametersFollowTheFixedOnesInTheirOrder) {
  const UrlFactory factory("https://svc.test", "desk", "w", "i");
  util::OrderedMap<std::string> params;
  params.set("zone", "b");
  params.set("area", "a");
  params.set("zone", "c");  // a repeated key keeps its first place
  const std::string url = factory.get("discover", params);
  // Comparing from the last fixed parameter to the end pins the order as well: zone was set first
  // and so stays ahead of area, with its later value c.
  const auto fixed_end = url.find("&instance_id=i");
  ASSERT_NE(fixed_end, std::string::npos) << url;
  EXPECT_EQ(url.substr(fixed_end), "&instance_id=i&zone=c&area=a");
}

// Values reach the server as data: no value can add a parameter, end the query or change the path.
TEST(UrlFactoryEncoding, EscapesEveryReservedCharacter) {
  const UrlFactory factory("https://svc.test", "a b&c=d", "w/x?y#z", "i+%");
  util::OrderedMap<std::string> params;
  // In UTF-8 é is two bytes, C3 A9, and each becomes an escape of its own; the blank becomes %20,
  // not a plus sign.
  params.set("k&=", "v é");
  const std::string url = factory.get("discover", params);
  EXPECT_NE(url.find("computer_name=a%20b%26c%3Dd&"), std::string::npos) << url;
  EXPECT_NE(url.find("world_id=w%2Fx%3Fy%23z&"), std::string::npos) << url;
  EXPECT_NE(url.find("instance_id=i%2B%25"), std::string::npos) << url;
  EXPECT_NE(url.find("&k%26%3D=v%20%C3%A9"), std::string::npos) << url;
  // What follows request/ is a single segment: its slash and question mark are escaped, while the
  // dots stay because they are unreserved.
  EXPECT_EQ(factory.get("request/../x?y"), "https://svc.test/request/..%2Fx%3Fy");
  EXPECT_EQ(defs::url_encode("AZaz09-._~"), "AZaz09-._~");
}

TEST(UrlFactoryForms, AnyOtherPathIsAProgrammingError) {
  const UrlFactory factory("https://svc.test", "d", "w", "i");
  // request/ needs something after it, and discover must match to the last character.
  for (const char* path : {"", "discover/", "logs", "request/", "client/key"}) {
    EXPECT_THROW(factory.get(path), AssertionError) << path;
  }
}

class UrlFactoryBase : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("KORVALITH_SERVICE_URL");
    // Copied into a string because a later setenv may invalidate the pointer that getenv gave.
    if (old) saved_ = old;
  }
  // Runs even when the test body fails, so a changed variable does not leak into later tests. An
  // empty saved_ means the variable was not set at all, which differs from set to an empty text.
  void TearDown() override {
    if (saved_) {
      setenv("KORVALITH_SERVICE_URL", saved_->c_str(), 1);
    } else {
      unsetenv("KORVALITH_SERVICE_URL");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(UrlFactoryBase, EnvironmentOverridesTheBuiltInServiceUrl) {
  unsetenv("KORVALITH_SERVICE_URL");
  // Trailing slashes are dropped here too, so the comparison holds for a built-in address with or
  // without them.
  std::string built_in = build::service_url;
  while (!built_in.empty() && built_in.back() == '/') built_in.pop_back();
  EXPECT_EQ(defs::service_base_url(), built_in);
  EXPECT_EQ(UrlFactory("d", "w", "i").get("logs/submit"), built_in + "/client/logs/submit");

  setenv("KORVALITH_SERVICE_URL", "https://127.0.0.1:4443/", 1);
  EXPECT_EQ(defs::service_base_url(), "https://127.0.0.1:4443");
  EXPECT_EQ(UrlFactory("d", "w", "i").get("logs/submit"), "https://127.0.0.1:4443/client/logs/submit");

  setenv("KORVALITH_SERVICE_URL", "", 1);  // empty counts as not set
  EXPECT_EQ(defs::service_base_url(), built_in);
}
