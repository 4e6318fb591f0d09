/*
 * Tests how the reports of a log upload become messages in the actor system. A relay drains a
 * report queue, sends "core" user-interface lines and updates tagged with the request id, and
 * sends "preferences" one final message. Some tests call the relay directly with prepared queues,
 * one of them in a child process that exits while the relay runs. The others send a request
 * through the core fixture and let a real upload run against a loopback address, so they wait for
 * the final preferences message before they look at what was published.
 */
#include "korvalith/core/log_submission.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <variant>

#include "korvalith/build/constants.hpp"
#include "korvalith/core/events.hpp"
#include "korvalith/core/payloads.hpp"
#include "korvalith/world/gui_log.hpp"
#include "support/child_process.hpp"
#include "support/core_fixture.hpp"
#include "support/recording_agent.hpp"
#include "support/upload_server.hpp"

namespace korvalith::core {
namespace {

using log_sender::LogRef;
using log_sender::Progress;
using log_sender::Report;
using log_sender::SendingLogsFailed;
using log_sender::UploadEnded;
using test::CoreFixture;
using test::RecordingAgent;
using world::GuiLog;
using world::GuiLogEvent;

// Expected as the second error line after a failed upload, below the cause.
const std::string SUPPORT_LINE =
    "Unable to send logs to server. Please contact " + build::support_address + " directly";

// What the relay posts, as (event, text): a user-interface line by its text, an update by
// its data ("progress <n>", "failed", "end").
using Posted = std::pair<std::string, std::string>;

// Anything but LOG_TO_GUI is read as SentLogsData, so only these two kinds of message may be
// passed in. The request id is joined to the event, so an update under the wrong id fails the
// comparison.
Posted describe(const actors::Message& m) {
  if (m.event == LOG_TO_GUI) {
    const auto& line = payload_as<GuiLog>(m.payload);
    return {world::name(line.event), line.text};
  }
  const auto& [request_id, data] = payload_as<SentLogsData>(m.payload);
  std::string what = "end";
  // The variant may be read only when the optional holds one; an empty optional is the closing
  // update and stays "end".
  if (data && std::holds_alternative<Progress>(*data))
    what = "progress " + std::to_string(std::get<Progress>(*data).position);
  if (data && std::holds_alternative<SendingLogsFailed>(*data)) what = "failed";
  return {m.event + " " + request_id, what};
}

struct Scenario {
  const char* name;
  std::vector<Report> reports;
  std::vector<Posted> posted;
};

TEST(LogSubmission, RelaysEveryReportInOrderAndAlwaysTellsThePreferencesWindow) {
  const std::string update = std::string(SENT_LOGS_UPDATE) + " req-1";
  const Posted wait{"SENDING_LOGS", "Sending logs. Please wait."};
  const Posted end{update, "end"};
  // The size in the thank-you line is the last progress position over 1024, to one decimal: 2600
  // gives 2.5, and 4096 followed by 0 gives 0.0. A failure yields two error lines and a "failed"
  // update before the closing one.
  const std::vector<Scenario> scenarios = {
      {"ends at once", {UploadEnded{}}, {wait, end}},
      {"success after 2048 bytes",
       {Progress{0}, Progress{1024}, Progress{2048}, LogRef{"ref-9"}, UploadEnded{}},
       {wait,
        {update, "progress 0"},
        {update, "progress 1024"},
        {update, "progress 2048"},
        {"SENDING_LOGS_SUCCESS", "Thank you. Sent 2.0KB to server. Your log reference is 'ref-9'"},
        end}},
      {"fraction shows one decimal",
       {Progress{1536}, Progress{2600}, LogRef{"r"}, UploadEnded{}},
       {wait,
        {update, "progress 1536"},
        {update, "progress 2600"},
        {"SENDING_LOGS_SUCCESS", "Thank you. Sent 2.5KB to server. Your log reference is 'r'"},
        end}},
      {"position 0 starts the count again",
       {Progress{4096}, Progress{0}, LogRef{"again"}, UploadEnded{}},
       {wait,
        {update, "progress 4096"},
        {update, "progress 0"},
        {"SENDING_LOGS_SUCCESS", "Thank you. Sent 0.0KB to server. Your log reference is 'again'"},
        end}},
      {"failure",
       {Progress{100}, SendingLogsFailed{"Unable to send logs: the server answered HTTP 500"}, UploadEnded{}},
       {wait,
        {update, "progress 100"},
        {"SENDING_LOGS_ERROR", "Unable to send logs: the server answered HTTP 500"},
        {"SENDING_LOGS_ERROR", SUPPORT_LINE},
        {update, "failed"},
        end}},
  };

  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // A fresh system for each scenario keeps earlier messages out of the recorders' counts.
    actors::ActorSystem system;
    auto& core = korvalith::test::add_recorder(system, "core");
    auto& preferences = korvalith::test::add_recorder(system, "preferences");
    system.start();

    auto queue = std::make_shared<log_sender::ReportQueue>();
    // The queue is filled before the relay starts, so the outcome does not depend on timing. Each
    // list ends with UploadEnded, the report on which the relay returns; the join below relies on
    // that.
    for (const auto& report : scenario.reports) queue->put(report);
    std::thread relay(handle_log_submission, queue, std::string("req-1"),
                      system.channel("preferences", "core"),
                      system.get_mailbox(system.agent_ref("core"), "core_logs_sender_mailbox"));
    relay.join();

    const auto done = preferences.wait_for(SENT_LOGS_TO_SERVER);
    ASSERT_TRUE(done.has_value());
    // True is expected in the failure scenario too: this message marks the end of the attempt,
    // while the outcome is in the lines and updates.
    EXPECT_EQ(payload_as<SentLogsToServer>(done->payload), (SentLogsToServer{true, std::nullopt}));
    // The relay's return does not mean that its messages have been delivered, so the count is
    // awaited before the comparison.
    ASSERT_TRUE(core.wait_for_count(scenario.posted.size()));
    std::vector<Posted> posted;
    for (const auto& m : core.messages()) {
      EXPECT_EQ(m.sender, "core_logs_sender_mailbox");
      posted.push_back(describe(m));
    }
    EXPECT_EQ(posted, scenario.posted);
    system.stop();
  }
}

// A relay thread is never joined, so the process may exit while it still relays: nothing it
// reads may be destroyed under it. The child leaves one relaying a long run of failures (each
// line names the support address) and exits; a sanitizer build reports any use of what the
// exit destroyed.
TEST(LogSubmission, RelayStillRunningWhenTheProcessExitsUsesNothingTheExitDestroys) {
  // The test body has two roles. The parent runs the same binary again with this variable set, and
  // the child takes this branch, which ends the process and never reaches the parent's part.
  if (std::getenv("KORVALITH_RELAY_AT_EXIT") != nullptr) {
    auto* system = new actors::ActorSystem;  // the process ends under it
    auto& core = korvalith::test::add_recorder(*system, "core");
    korvalith::test::add_recorder(*system, "preferences");
    system->start();
    auto queue = std::make_shared<log_sender::ReportQueue>();
    // No UploadEnded is queued, and the long run keeps the relay busy up to the exit below.
    for (int i = 0; i < 200000; ++i) queue->put(SendingLogsFailed{"failed"});
    std::thread(handle_log_submission, queue, std::string("req-x"), system->channel("preferences", "core"),
                system->get_mailbox(system->agent_ref("core"), "core_logs_sender_mailbox"))
        .detach();
    // Three messages prove that the relay is at work before the exit. _Exit skips the destructors
    // of static objects, and its status 3 fails the parent's check.
    if (!core.wait_for_count(3, 10)) std::_Exit(3);
    system->stop();  // what the relay sends from now on is dropped; it goes on reading reports
    // std::exit destroys static objects while the detached thread goes on, which is the situation
    // under test.
    std::exit(0);
  }
  test::ChildProcess::Options options;
  // Must repeat this test's full name: by default a filter that matches nothing runs no test and
  // still exits with 0.
  options.args = {
      "--gtest_filter=LogSubmission.RelayStillRunningWhenTheProcessExitsUsesNothingTheExitDestroys"};
  options.env = {{"KORVALITH_RELAY_AT_EXIT", "1"}};
  // The /proc link leads to the running test binary, whatever its path or the working directory.
  const auto result = test::run_program(std::filesystem::read_symlink("/proc/self/exe"), options, 120);
  EXPECT_EQ(result.status, 0) << result.err;
  // The output is searched as well because a sanitizer can report an error and still let the
  // process end with 0; "runtime error" reports of undefined behaviour do so by default.
  EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
}

// The whole road: the preferences window asks the core agent, a real upload goes to a
// loopback server, and the lines and updates come back through the core agent.
TEST(LogSubmission, CoreAgentUploadsTheLogsAndPublishesTheOutcome) {
  test::UploadServer server({200, R"({"reference": "LOG-77"})"});
  CoreFixture f({.base_url = server.base_url()});
  f.send(REQUEST_SEND_LOGS_TO_SERVER, SendLogsRequest{"user asked", "req-5"});
  ASSERT_TRUE(f.preferences->wait_for(SENT_LOGS_TO_SERVER, 20.0).has_value());
  f.sync();
  ASSERT_TRUE(server.wait_for_requests(1));
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/client/logs/submit");
  ASSERT_TRUE(test::UploadServer::form_field(request, "logs").has_value());

  std::vector<std::string> texts;
  for (const auto& p : f.publications(LOG_TO_GUI)) texts.push_back(payload_as<GuiLog>(p.payload).text);
  // The thank-you line gives the size of the whole request body, form framing included, so the
  // expected figure comes from what the server received.
  const std::string kb = fmt::format("{:.1f}", static_cast<double>(request.body.size()) / 1024.0);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Sending logs. Please wait."), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "Thank you. Sent " + kb + "KB to server. Your log reference is 'LOG-77'"),
            texts.end())
      << ::testing::PrintToString(texts);

  const auto updates = f.publications(SENT_LOGS_UPDATE);
  // At least one progress update plus the closing empty one; how many progress updates come
  // depends on the transfer.
  ASSERT_GE(updates.size(), 2u);
  for (const auto& u : updates) EXPECT_EQ(payload_as<SentLogsUpdate>(u.payload).request_id, "req-5");
  EXPECT_TRUE(std::holds_alternative<Progress>(*payload_as<SentLogsUpdate>(updates.front().payload).payload));
  EXPECT_EQ(payload_as<SentLogsUpdate>(updates.back().payload).payload, std::nullopt);
  EXPECT_EQ(payload_as<SentLogsToServer>(f.preferences->messages(SENT_LOGS_TO_SERVER).at(0).payload),
            (SentLogsToServer{true, std::nullopt}));
}

TEST(LogSubmission, UploadsRunSideBySideToldApartByTheirRequestId) {
  test::UploadServer server;
  CoreFixture f({.base_url = server.base_url()});
  // Sent without waiting in between, so the uploads may overlap and their updates may mix.
  for (const char* id : {"first", "second", "third"})
    f.send(REQUEST_SEND_LOGS_TO_SERVER, SendLogsRequest{"", id});
  // The last argument waits for three such messages, one for each request.
  ASSERT_TRUE(f.preferences->wait_for(SENT_LOGS_TO_SERVER, 20.0, 3).has_value());
  f.sync();
  EXPECT_TRUE(server.wait_for_requests(3));
  for (const std::string id : {"first", "second", "third"}) {
    SCOPED_TRACE(id);
    std::vector<SentLogsUpdate> mine;
    // Picking by id keeps the order of arrival, which must be progress first and the empty update
    // last for each upload.
    for (const auto& p : f.publications(SENT_LOGS_UPDATE)) {
      const auto& update = payload_as<SentLogsUpdate>(p.payload);
      if (update.request_id == id) mine.push_back(update);
    }
    ASSERT_GE(mine.size(), 2u);
    EXPECT_EQ(mine.back().payload, std::nullopt);
    // Stops one short of the end to leave out the closing update, which holds no value.
    for (std::size_t i = 0; i + 1 < mine.size(); ++i)
      EXPECT_TRUE(std::holds_alternative<Progress>(*mine[i].payload));
  }
  std::size_t thanks = 0;
  for (const auto& p : f.publications(LOG_TO_GUI)) {
    if (payload_as<GuiLog>(p.payload).event == GuiLogEvent::SENDING_LOGS_SUCCESS) ++thanks;
  }
  EXPECT_EQ(thanks, 3u);
}

TEST(LogSubmission, FailedUploadShowsTheCauseAndTheSupportAddress) {
  struct Case {
    const char* name;
    std::optional<test::UploadAnswer> answer;  // none: nothing listens
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"server error", test::UploadAnswer{500, "{}"}, "Unable to send logs: the server answered HTTP 500"},
      {"unreachable", std::nullopt, "Unable to send logs: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test::UploadServer> server;
    // Without an answer the base stays on a port where nothing listens, so the connection itself
    // fails.
    std::string base = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
    if (c.answer) {
      server.emplace(*c.answer);
      base = server->base_url();
    }
    CoreFixture f({.base_url = base});
    f.send(REQUEST_SEND_LOGS_TO_SERVER, SendLogsRequest{"", "req-6"});
    ASSERT_TRUE(f.preferences->wait_for(SENT_LOGS_TO_SERVER, 20.0).has_value());
    f.sync();
    std::vector<GuiLog> errors;
    for (const auto& p : f.publications(LOG_TO_GUI)) {
      const auto& line = payload_as<GuiLog>(p.payload);
      if (line.event == GuiLogEvent::SENDING_LOGS_ERROR) errors.push_back(line);
    }
    ASSERT_EQ(errors.size(), 2u);
    // rfind with position 0 matches only at the start, so the "unreachable" case fixes the prefix
    // and leaves the rest of the text open.
    EXPECT_EQ(errors[0].text.rfind(c.cause, 0), 0u) << errors[0].text;
    EXPECT_EQ(errors[1].text, SUPPORT_LINE);
    EXPECT_EQ(payload_as<SentLogsToServer>(f.preferences->messages(SENT_LOGS_TO_SERVER).at(0).payload),
              (SentLogsToServer{true, std::nullopt}));
    const auto updates = f.publications(SENT_LOGS_UPDATE);
    // The closing update is last, so the failure sits at size() - 2; this check also keeps that
    // index from wrapping below zero.
    ASSERT_GE(updates.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<SendingLogsFailed>(
        *payload_as<SentLogsUpdate>(updates[updates.size() - 2].payload).payload));
  }
}

}  // namespace
}  // namespace korvalith::core
