#include "korvalith/pycurl_util/pycurl_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dev_service/dev_service.hpp"
#include "korvalith/defs/request_headers.hpp"
#include "support/refused_port.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace pc = korvalith::pycurl_util;
using korvalith::Json;
using korvalith::dev_service::DevService;
using korvalith::dev_service::DiscoveryBehaviour;

pc::BuildCurlOptions get_options(const std::string& url, pc::MemoryWriter& body) {
  pc::BuildCurlOptions o;
  o.url = url;
  o.timeout = 5;
  o.connect_timeout = 5;
  o.body_writer = [&body](std::string_view d) { body.write(d); };
  return o;
}

TEST(PycurlUtil, HeadersToListKeepsTheOrder) {
  korvalith::defs::RequestHeaders headers{{"X-B", "2"}, {"X-A", "1"}, {"X-B", "3"}};
  EXPECT_EQ(pc::headers_to_list(headers), (std::vector<std::string>{"X-B: 3", "X-A: 1"}));
}

TEST(PycurlUtil, TransferCollectsBodyHeadersAndStatus) {
  DevService service;
  service.start();
  pc::MemoryWriter body;
  auto o = get_options(service.base_url() + "/client/discover", body);
  o.headers = {"X-Probe: yes"};
  o.user_agent = "korvalith-test/1";
  o.extra.ca_file = service.ca_file().string();
  auto [curl, headers] = pc::build_curl(o);
  std::vector<int> debug_types;
  curl->setopt(pc::VERBOSE, 1L);
  curl->setopt(pc::DEBUGFUNCTION,
               pc::DebugFunction([&](int type, std::string_view) { debug_types.push_back(type); }));
  pc::ExitQueue exit_queue;
  auto result = pc::multi_execute(*curl, body, exit_queue);
  ASSERT_TRUE(result.ok) << result.failure->full_error_msg();
  EXPECT_EQ(result.success->status_code, 200);
  EXPECT_EQ(result.success->effective_url, service.base_url() + "/client/discover");
  EXPECT_GT(result.success->time_info.total, 0);
  EXPECT_EQ(Json::parse(body.read())["client"][1], service.connection_port());
  EXPECT_EQ(headers->get("content-type"), "application/json");
  EXPECT_FALSE(debug_types.empty());
  auto request = service.http_requests().back();
  EXPECT_EQ(request.header("X-Probe"), "yes");
  EXPECT_EQ(request.header("User-Agent"), "korvalith-test/1");
  EXPECT_EQ(result.request_info.method, "GET");
}

// Every handle (discovery, the credentials check) uses the proxy it is given or none: the
// environment's proxy variables, here naming a proxy that is not there, are not obeyed.
TEST(PycurlUtil, TransferIgnoresTheEnvironmentsProxy) {
  DevService service;
  service.start();
  const korvalith::test::RefusedPort nobody;
  const korvalith::test::ScopedEnv environment(
      korvalith::test::proxy_environment("http://127.0.0.1:" + std::to_string(nobody.port()), ""));
  pc::MemoryWriter body;
  auto o = get_options(service.base_url() + "/client/discover", body);
  o.extra.ca_file = service.ca_file().string();
  auto [curl, headers] = pc::build_curl(o);
  pc::ExitQueue exit_queue;
  auto result = pc::multi_execute(*curl, body, exit_queue);
  ASSERT_TRUE(result.ok) << result.failure->full_error_msg();
  EXPECT_EQ(result.success->status_code, 200);
}

TEST(PycurlUtil, FailuresTellTlsErrorsApart) {
  DevService service;
  service.start();
  struct Case {
    const char* name;
    std::optional<std::string> ca_file;
    bool ssl;
  };
  std::vector<Case> cases = {
      {"unknown CA", "/nonexistent-ca.pem", true},
      {"wrong port", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pc::MemoryWriter body;
    std::string url = c.ssl ? service.base_url() + "/client/discover" : "https://127.0.0.1:1/";
    auto o = get_options(url, body);
    o.extra.ca_file = c.ca_file;
    auto [curl, headers] = pc::build_curl(o);
    pc::ExitQueue exit_queue;
    auto result = pc::multi_execute(*curl, body, exit_queue);
    ASSERT_FALSE(result.ok);
    EXPECT_EQ(result.failure->is_ssl_error(), c.ssl);
    EXPECT_NE(result.failure->full_error_msg().find(url), std::string::npos);
    EXPECT_FALSE(result.failure->to_string().empty());
  }
}

TEST(PycurlUtil, ExitQueueEndsATransferThatWaits) {
  DevService service;
  service.set_discovery(DiscoveryBehaviour::never_answer);
  service.start();
  pc::MemoryWriter body;
  auto o = get_options(service.base_url() + "/client/discover", body);
  o.timeout = 30;
  o.extra.ca_file = service.ca_file().string();
  auto [curl, headers] = pc::build_curl(o);
  pc::ExitQueue exit_queue;
  std::thread stopper([&] {
    service.wait_for_http_requests(1, std::chrono::seconds(5));
    exit_queue.put("test over");
  });
  auto result = pc::multi_execute(*curl, body, exit_queue);
  stopper.join();
  ASSERT_FALSE(result.ok);
  EXPECT_EQ(result.failure->code(), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_NE(result.failure->to_string().find("test over"), std::string::npos);
}

TEST(PycurlUtil, VersionTextsNameLibcurl) {
  EXPECT_NE(pc::version().find("libcurl/"), std::string::npos);
  EXPECT_NE(pc::version_info().find("https"), std::string::npos);
}

}  // namespace
