#pragma once

#include <gtest/gtest.h>

#include "net/net_fixture.hpp"
#include "support/dante.hpp"
#include "support/tinyproxy.hpp"

namespace korvalith::test {

// A suite that goes through real proxies, started once for the suite: Dante without and with a
// user, tinyproxy without and with Basic authentication (kvuser, kProxyPassword).
class ProxiedTest : public ::testing::Test {
 protected:
  static constexpr const char* kProxyPassword = "s3cret-proxy-pass";

  static void SetUpTestSuite() {
    certs_ = new Certificates();
    dante_ = new test::DanteProxy();
    dante_user_ = new test::DanteProxy(test::DanteProxy::Options{true});
    tinyproxy_ = new test::TinyProxy();
    tinyproxy_auth_ = new test::TinyProxy(test::TinyProxy::Options{"kvuser", kProxyPassword});
  }
  static void TearDownTestSuite() {
    delete tinyproxy_auth_;
    delete tinyproxy_;
    delete dante_user_;
    delete dante_;
    delete certs_;
  }

  static inline Certificates* certs_ = nullptr;
  static inline test::DanteProxy* dante_ = nullptr;
  static inline test::DanteProxy* dante_user_ = nullptr;
  static inline test::TinyProxy* tinyproxy_ = nullptr;
  static inline test::TinyProxy* tinyproxy_auth_ = nullptr;
};

}  // namespace korvalith::test
