/*
 * Packs a temporary logs folder into an archive, uploads it to servers on the local machine, and
 * compares what arrived with what the sender reported. A factory call gives a sender for one
 * folder and URL, start() takes the HTTP configuration, and drain() then collects the sender's
 * queue up to UploadEnded. The report just before that end value is the outcome: a LogRef or a
 * SendingLogsFailed. Tests that share one service or proxy across several uploads compare its
 * counters before and after each upload, as the counters keep growing.
 */
#include "korvalith/log_sender/log_sender.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <variant>
#include <vector>

#include "dev_service/dev_service.hpp"
#include "korvalith/log_sender/archive.hpp"
#include "korvalith/world/http_config.hpp"
#include "support/dante.hpp"
#include "support/refused_port.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "support/tinyproxy.hpp"
#include "support/upload_server.hpp"

namespace korvalith::log_sender {
namespace {

using test::TempFolder;
using test::UploadServer;

// The path needs a parent folder part, which is created when absent. The stream is a temporary, so
// the content is flushed and the file closed before the function returns, and a reader may open it
// straight away.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that is missing or cannot be opened reads as an empty string instead of throwing, so it
// shows up as a failed comparison in the calling test.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// Every report of one upload, up to and with the end value; fails the test when the end
// value does not come in time.
std::vector<Report> drain(const std::shared_ptr<ReportQueue>& queue, double timeout = 30.0) {
  // get() is called on a second thread so that this one can stop waiting after the timeout. The
  // lambda holds its own shared_ptr, which keeps the queue alive as long as the thread reads from
  // it.
  auto reports = std::async(std::launch::async, [queue] {
    std::vector<Report> all;
    do {
      // Pushing before testing keeps all.back() valid on the first round, and it puts the end
      // value itself into the result.
      all.push_back(queue->get());
    } while (!std::holds_alternative<UploadEnded>(all.back()));
    return all;
  });
  if (reports.wait_for(std::chrono::duration<double>(timeout)) != std::future_status::ready) {
    ADD_FAILURE() << "upload gave no end value in time";
    // Returning here would not end the wait: the destructor of a future from std::async blocks
    // until its thread is done, and that thread is still waiting for a report. Ending the process
    // is what keeps the run from hanging.
    std::abort();
  }
  return reports.get();
}

// Unpacks a tar.gz with the system's tar; gives the folder it was unpacked in.
std::filesystem::path unpack(const std::string& archive, const TempFolder& where) {
  const auto file = where / "upload.tar.gz";
  write_file(file, archive);
  // A folder next to the archive, not around it, so a walk through the result finds unpacked
  // entries and not upload.tar.gz. It has to exist before tar runs, because -C changes into it.
  const auto out = where / "unpacked";
  std::filesystem::create_directories(out);
  const std::string command = "tar -xzf '" + file.string() + "' -C '" + out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return out;
}

// One upload to the development service with `proxy` (or none), and the road it took as the
// proxies' own logs show it.
struct Road {
  bool uploaded = false;
  std::string failure;  // the failure report's text when nothing was uploaded
  int via_dante = 0;
  int via_tinyproxy = 0;
};

// The road is worked out from differences: connections and requests for the service's port are
// counted before and after the upload, so earlier uploads through the same proxies don't count.
// With 2 connections before and 3 after, via_dante is 1.
Road upload_through(const std::filesystem::path& logs_dir, dev_service::DevService& service,
                    const std::optional<world::Proxy>& proxy, const test::DanteProxy& dante,
                    const test::TinyProxy& tinyproxy) {
  const int port = service.http_port();
  world::HttpConfig config;
  config.cacert_file = service.ca_file().string();
  config.proxy = proxy;
  const int dante_before = dante.connections_to(port);
  const int tinyproxy_before = tinyproxy.requests_to(port);
  const std::size_t uploads_before = service.uploads().size();
  auto sender =
      LogSenderFactory(5.0)(logs_dir, "https://localhost:" + std::to_string(port) + "/client/logs/submit");
  sender->start(config);
  const auto reports = drain(sender->queue);
  Road road;
  // Counted only after drain() has seen the end value, when the upload is over.
  road.via_dante = dante.connections_to(port) - dante_before;
  road.via_tinyproxy = tinyproxy.requests_to(port) - tinyproxy_before;
  EXPECT_GE(reports.size(), 2u);
  // EXPECT_GE lets the function go on, and with fewer than two reports the unsigned reports.size()
  // - 2 below would wrap around to a huge index.
  if (reports.size() < 2) return road;
  const Report& outcome = reports[reports.size() - 2];
  if (const auto* failed = std::get_if<SendingLogsFailed>(&outcome)) road.failure = failed->text;
  // One upload more than before is a success, and the same count as before is a failure. From 3
  // uploads, 4 sets uploaded and 3 leaves it false, while 5 lands in the else branch and fails the
  // test there, so an upload sent twice is noticed.
  if (service.uploads().size() == uploads_before + 1) {
    road.uploaded = true;
    EXPECT_EQ(outcome, Report(LogRef{service.uploads().back().reference}));
  } else {
    EXPECT_EQ(service.uploads().size(), uploads_before);
  }
  return road;
}

// GoogleTest builds a new fixture for each test, so a test may add to the logs folder without
// affecting the next. logs_dir is computed from folder and must stay declared after it, since
// members are initialised in order of declaration.
struct LogsFixture : ::testing::Test {
  TempFolder folder;
  std::filesystem::path logs_dir = folder / "logs";

  void SetUp() override {
    write_file(logs_dir / "korvalith.log", "first line\nsecond line\n");
    // Tar stores content in blocks of 512 bytes, and 300000 is no multiple of that: 585 blocks
    // hold 299520 bytes, which leaves 480 in the last one. Lost content or padding taken for
    // content would change the text read back.
    write_file(logs_dir / "korvalith.log.1", std::string(300000, 'x'));
    write_file(logs_dir / "old" / "nested.log", "nested");
  }
};

TEST_F(LogsFixture, ArchiveHoldsEveryLogFileUnderTheFolderName) {
  TempFolder out_folder;
  const auto out = unpack(make_logs_archive(logs_dir), out_folder);
  EXPECT_EQ(read_file(out / "logs" / "korvalith.log"), "first line\nsecond line\n");
  EXPECT_EQ(read_file(out / "logs" / "korvalith.log.1"), std::string(300000, 'x'));
  EXPECT_EQ(read_file(out / "logs" / "old" / "nested.log"), "nested");
}

// Links in the logs folder are left out, whether they point out of it or into it.
TEST_F(LogsFixture, ArchiveLeavesSymbolicLinksOut) {
  write_file(folder / "secret" / "key.pem", "private key");
  std::filesystem::create_symlink(folder / "secret" / "key.pem", logs_dir / "stolen.log");
  std::filesystem::create_symlink(folder / "secret", logs_dir / "stolen-folder");
  // A relative target is resolved from the folder the link lies in, so this one points at a log
  // file inside the logs folder. The links above point out of it, and the next one at a path that
  // does not exist.
  std::filesystem::create_symlink("korvalith.log", logs_dir / "alias.log");
  std::filesystem::create_symlink(folder / "missing", logs_dir / "dangling.log");

  TempFolder out_folder;
  const auto out = unpack(make_logs_archive(logs_dir), out_folder);
  std::vector<std::string> names;
  // The iterator lists a link as an entry of its own, even a dangling one, and by default does not
  // descend into linked folders. A link that got into the archive would therefore appear as an
  // extra name.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(out))
    names.push_back(std::filesystem::relative(entry.path(), out).generic_string());
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with the fixed list.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"logs", "logs/korvalith.log", "logs/korvalith.log.1", "logs/old",
                                             "logs/old/nested.log"}));
}

TEST(LogsArchive, MissingFolderOrFileInPlaceOfFolderIsAnOsError) {
  TempFolder folder;
  write_file(folder / "file", "not a folder");
  for (const auto& path : {folder / "missing", folder / "file"}) {
    EXPECT_THROW(make_logs_archive(path), OsError) << path;
  }
}

TEST_F(LogsFixture, UploadPostsTheArchiveAsFieldLogsAndReportsProgressThenTheReference) {
  UploadServer server({200, R"({"reference": "abc-123"})"});
  LogSenderFactory factory;
  auto sender = factory(logs_dir, server.base_url() + "/client/logs/submit");
  sender->start(world::HttpConfig{});
  const auto reports = drain(sender->queue);

  // Has to hold before requests().at(0), which throws on an empty list.
  ASSERT_TRUE(server.wait_for_requests(1));
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/client/logs/submit");
  EXPECT_NE(request.headers.at("content-type").find("multipart/form-data"), std::string::npos);
  const auto field = UploadServer::form_field(request, "logs");
  ASSERT_TRUE(field.has_value());
  TempFolder out_folder;
  const auto out = unpack(*field, out_folder);
  EXPECT_EQ(read_file(out / "logs" / "korvalith.log"), "first line\nsecond line\n");

  // Progress positions only grow and end at the whole body; then the reference, then the end.
  ASSERT_GE(reports.size(), 3u);
  // Starts below zero so that a first position of 0 still counts as growth.
  std::int64_t last = -1;
  std::size_t i = 0;
  // Stops at the first report that is not Progress, which leaves i as the number of progress
  // reports. For two of them followed by LogRef and UploadEnded, i is 2 and the size has to be 4,
  // so a Progress after the reference fails the size check.
  for (; i < reports.size() && std::holds_alternative<Progress>(reports[i]); ++i) {
    const auto position = std::get<Progress>(reports[i]).position;
    EXPECT_GT(position, last);
    last = position;
  }
  // Compared with the whole multipart body as the server received it, not just the archive inside.
  // Without a single Progress report last would still be -1 and fail here.
  EXPECT_EQ(last, static_cast<std::int64_t>(request.body.size()));
  ASSERT_EQ(reports.size(), i + 2);
  EXPECT_EQ(reports[i], Report(LogRef{"abc-123"}));
  EXPECT_EQ(reports[i + 1], Report(UploadEnded{}));
}

// One way an upload can fail. The answer is used only when reachable is true; otherwise no server
// is started and the URL names a closed port.
struct FailureCase {
  const char* name;
  UploadServer::Answer answer;
  bool reachable;
  const char* cause;  // part of the failure text
};

TEST_F(LogsFixture, EveryFailureIsReportedWithItsCauseAndStillEnds) {
  // The oversized answer is valid JSON with a reference, padded with 2 << 20 = 2097152 characters,
  // twice the 1 MiB limit, so size alone makes it fail. The silent server's text says 1 seconds
  // because the factory below is given 1.0; the two have to change together.
  const std::vector<FailureCase> cases = {
      {"server error", {500, R"({"error": "boom"})"}, true, "HTTP 500"},
      {"refused", {403, "{}"}, true, "HTTP 403"},
      {"no reference", {200, R"({"other": 1})"}, true, "no log reference"},
      {"not JSON", {200, "<html>"}, true, "no log reference"},
      {"answer too large",
       {200, R"({"reference": "r", "pad": ")" + std::string(2 << 20, 'x') + "\"}"},
       true,
       "answer is larger than 1 MiB"},
      {"silent server", {200, "", true}, true, "did not answer within 1 seconds"},
      {"nobody listening", {}, false, "Unable to send logs: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the sender, so it is destroyed after it at the end of each round. It stays
    // empty in the unreachable case, where url keeps the closed port.
    std::optional<UploadServer> server;
    std::string url =
        "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/client/logs/submit";
    if (c.reachable) {
      server.emplace(c.answer);
      url = server->base_url() + "/client/logs/submit";
    }
    LogSenderFactory factory(1.0);
    auto sender = factory(logs_dir, url);
    sender->start(world::HttpConfig{});
    const auto reports = drain(sender->queue);
    ASSERT_GE(reports.size(), 2u);
    const auto* failed = std::get_if<SendingLogsFailed>(&reports[reports.size() - 2]);
    ASSERT_NE(failed, nullptr);
    EXPECT_NE(failed->text.find(c.cause), std::string::npos) << failed->text;
    EXPECT_EQ(reports.back(), Report(UploadEnded{}));
    // Everything before the outcome and the end value has to be Progress. With 5 reports the loop
    // checks indexes 0 to 2. Adding 2 to i, not subtracting it from the size, keeps the unsigned
    // arithmetic from wrapping.
    for (std::size_t i = 0; i + 2 < reports.size(); ++i)
      EXPECT_TRUE(std::holds_alternative<Progress>(reports[i]));
  }
}

// Over HTTPS to the development service: the configured CA file is trusted, an unknown
// certificate is refused unless checking is off.
TEST_F(LogsFixture, HttpsUploadTrustsTheConfiguredCertificateFile) {
  dev_service::DevService service;
  service.start();
  const std::string url = service.base_url() + "/client/logs/submit";
  struct Case {
    const char* name;
    bool ssl_verify;
    bool with_ca;
    bool accepted;
  };
  // Between the first two rows only the CA file differs, so the refusal comes from the missing
  // trust. The last row also has no CA file and passes because checking is off.
  const std::vector<Case> cases = {
      {"trusted CA", true, true, true},
      {"unknown CA", true, false, false},
      {"checking off", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world::HttpConfig config;
    config.ssl_verify = c.ssl_verify;
    if (c.with_ca) config.cacert_file = service.ca_file().string();
    // All cases share one service, so acceptance is read from the growth of its upload list and
    // not from the total.
    const std::size_t uploads_before = service.uploads().size();
    auto sender = LogSenderFactory(5.0)(logs_dir, url);
    sender->start(config);
    const auto reports = drain(sender->queue);
    ASSERT_GE(reports.size(), 2u);
    const Report& outcome = reports[reports.size() - 2];
    if (c.accepted) {
      ASSERT_EQ(service.uploads().size(), uploads_before + 1);
      const auto upload = service.uploads().back();
      EXPECT_EQ(outcome, Report(LogRef{upload.reference}));
      TempFolder out_folder;
      EXPECT_EQ(read_file(unpack(upload.content, out_folder) / "logs" / "korvalith.log"),
                "first line\nsecond line\n");
    } else {
      ASSERT_TRUE(std::holds_alternative<SendingLogsFailed>(outcome));
      EXPECT_NE(std::get<SendingLogsFailed>(outcome).text.find("certificate"), std::string::npos)
          << std::get<SendingLogsFailed>(outcome).text;
      EXPECT_EQ(service.uploads().size(), uploads_before);
    }
  }
  service.stop();
}

// Exactly two reports are expected, the failure and the end value: no Progress comes when there is
// nothing to pack. The server runs just to show that its request list stays empty.
TEST(LogSender, MissingLogsFolderFailsWithoutContactingTheServer) {
  TempFolder folder;
  UploadServer server;
  auto sender = LogSenderFactory()(folder / "no-logs", server.base_url() + "/client/logs/submit");
  sender->start(world::HttpConfig{});
  const auto reports = drain(sender->queue);
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<SendingLogsFailed>(reports[0]));
  EXPECT_NE(std::get<SendingLogsFailed>(reports[0]).text.find("no-logs"), std::string::npos);
  EXPECT_EQ(server.requests().size(), 0u);
}

// The proxy credentials of the configuration reach each real proxy kind that asks for a login:
// with them the upload goes through the proxy, with a wrong password it fails and never reaches
// the service.
TEST_F(LogsFixture, UploadLogsInToTheProxyWithTheConfiguredCredentials) {
  korvalith::test::DanteProxy dante({.with_user = true});
  korvalith::test::TinyProxy tinyproxy(
      {.username = std::string("uploader"), .password = std::string("s3cret")});
  // A proxy that cannot run here gives a reason, and the test is then skipped instead of failed.
  // This has to come before the ports and credentials of the proxies are used.
  if (!dante.skip_reason().empty()) GTEST_SKIP() << dante.skip_reason();
  if (!tinyproxy.skip_reason().empty()) GTEST_SKIP() << tinyproxy.skip_reason();
  dev_service::DevService service;
  service.start();
  struct Case {
    const char* name;
    world::Proxy proxy;
    bool accepted;
  };
  // Builds the optional user and password pair that world::Proxy takes as its last member; the
  // tests without a login pass std::nullopt there.
  const auto login = [](const std::string& user, const std::string& password) {
    return std::optional<std::pair<std::string, std::string>>(std::make_pair(user, password));
  };
  const std::string socks_port = std::to_string(dante.port());
  const std::string http_port = std::to_string(tinyproxy.port());
  const std::vector<Case> cases = {
      {"SOCKS5", {"socks5", "127.0.0.1", socks_port, login(dante.username(), dante.password())}, true},
      {"SOCKS5 wrong password", {"socks5", "127.0.0.1", socks_port, login(dante.username(), "wrong")}, false},
      {"HTTP", {"http", "127.0.0.1", http_port, login("uploader", "s3cret")}, true},
      {"HTTP wrong password", {"http", "127.0.0.1", http_port, login("uploader", "wrong")}, false},
  };
  const test::ScopedEnv environment(test::proxy_environment("", ""));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Road road = upload_through(logs_dir, service, c.proxy, dante, tinyproxy);
    EXPECT_EQ(road.uploaded, c.accepted) << road.failure;
    if (c.accepted) {
      const bool socks = c.proxy.type == "socks5";
      EXPECT_EQ(road.via_dante, socks ? 1 : 0);
      EXPECT_EQ(road.via_tinyproxy, socks ? 0 : 1);
    } else {
      // That nothing reached the service is already checked in upload_through(), which expects an
      // unchanged upload count when uploaded is false. Here the sender must also have given a
      // reason.
      EXPECT_FALSE(road.failure.empty());
    }
  }
  service.stop();
}

// A proxy that cannot be used fails the upload; it never goes around the proxy.
TEST_F(LogsFixture, UnusableProxyFailsTheUploadWithoutContactingTheServer) {
  UploadServer server;
  // The first proxy has a type that cannot be used, the second a port that is not a number. Both
  // must fail before any Progress, hence exactly two reports, with a text that names the offending
  // value.
  for (const auto& proxy : {world::Proxy{"ftp", "127.0.0.1", "21", std::nullopt},
                            world::Proxy{"socks5", "127.0.0.1", "port", std::nullopt}}) {
    SCOPED_TRACE(proxy.str_redacted());
    world::HttpConfig config;
    config.proxy = proxy;
    auto sender = LogSenderFactory(5.0)(logs_dir, server.base_url() + "/client/logs/submit");
    sender->start(config);
    const auto reports = drain(sender->queue);
    ASSERT_EQ(reports.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<SendingLogsFailed>(reports[0]));
    EXPECT_NE(std::get<SendingLogsFailed>(reports[0]).text.find(proxy.type == "ftp" ? "ftp" : "port"),
              std::string::npos)
        << std::get<SendingLogsFailed>(reports[0]).text;
  }
  // Checked once after the loop, so it covers both proxies: a request sent directly in either
  // round would be counted.
  EXPECT_EQ(server.requests().size(), 0u);
}

// To the service by name through each real proxy kind, with the environment asking to go
// around it; and without a proxy, whatever proxy the environment names. The proxies' own logs
// show which road each upload took.
TEST_F(LogsFixture, UploadTakesTheConfiguredProxyOfEachKindAndNoOther) {
  korvalith::test::DanteProxy dante;
  korvalith::test::TinyProxy tinyproxy;
  if (!dante.skip_reason().empty()) GTEST_SKIP() << dante.skip_reason();
  if (!tinyproxy.skip_reason().empty()) GTEST_SKIP() << tinyproxy.skip_reason();
  dev_service::DevService service;
  service.start();
  const korvalith::test::RefusedPort nobody;
  struct Case {
    const char* name;
    std::optional<world::Proxy> proxy;
    std::string environment_proxy;
    std::string no_proxy;
  };
  const std::string absent = "http://127.0.0.1:" + std::to_string(nobody.port());
  // Each row sets the environment against the configuration. In the proxy rows it names a port
  // that refuses connections and exempts localhost, so obeying it would either fail the upload or
  // leave the proxy's count at 0. In the last row it names the working tinyproxy, so obeying it
  // would show as via_tinyproxy 1 instead of 0.
  const std::vector<Case> cases = {
      {"SOCKS4", world::Proxy{"socks4", "127.0.0.1", std::to_string(dante.port()), std::nullopt}, absent,
       "localhost"},
      {"SOCKS5", world::Proxy{"socks5", "127.0.0.1", std::to_string(dante.port()), std::nullopt}, absent,
       "localhost"},
      {"HTTP", world::Proxy{"http", "127.0.0.1", std::to_string(tinyproxy.port()), std::nullopt}, absent,
       "localhost"},
      {"none", std::nullopt, "http://127.0.0.1:" + std::to_string(tinyproxy.port()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round only, so each case runs under its own proxy variables.
    const test::ScopedEnv environment(test::proxy_environment(c.environment_proxy, c.no_proxy));
    const Road road = upload_through(logs_dir, service, c.proxy, dante, tinyproxy);
    EXPECT_TRUE(road.uploaded) << road.failure;
    // Testing c.proxy first guards the access through ->. Without a proxy both flags are false,
    // and both counts must be 0.
    const bool socks = c.proxy && c.proxy->type != "http";
    const bool http = c.proxy && c.proxy->type == "http";
    EXPECT_EQ(road.via_dante, socks ? 1 : 0);
    EXPECT_EQ(road.via_tinyproxy, http ? 1 : 0);
  }
  service.stop();
}

}  // namespace
}  // namespace korvalith::log_sender
