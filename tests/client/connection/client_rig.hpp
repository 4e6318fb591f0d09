#pragma once

// The real Client agent in a real actor system (pubsub, scheduler, a recording "core" and a
// recording subscriber) against the development service on loopback TLS.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dev_service/dev_service.hpp"
#include "korvalith/actors/actors.hpp"
#include "korvalith/client/connection/client.hpp"
#include "korvalith/core/events.hpp"
#include "korvalith/inject/injector.hpp"
#include "korvalith/util/clocks.hpp"
#include "support/log_capture.hpp"
#include "support/recording_agent.hpp"

namespace korvalith::test {

using client::connection::Client;
using world::ClientStatus;

struct RigOptions {
  dev_service::Options service;
  // The account the world holds; by default the service's own credentials.
  std::optional<std::string> email;
  std::optional<std::string> client_key;
  std::optional<std::int64_t> computer_id;
  bool no_email = false;
  bool no_client_key = false;
  std::string engine = "requests";
  std::optional<world::Proxy> proxy;
  bool ssl_verify = true;
  // The core stand-in publishes every "update_account" it gets, as the real core stores and
  // publishes it.
  bool core_republishes_accounts = true;
  world::OverrideServerAddress override_server_address;
  std::string protocol_log;
  // Keep every log line for the test to look at (a long run may turn it off).
  bool capture_logs = true;
  // The agent's waits; the service's own unless a test shortens them.
  client::connection::Timings timings;
};

// Waits short enough for a test and each unlike the others, so the log line "... reconnecting
// in %dms" shows which one the agent chose. The time-outs of the connect and the discovery stay
// long enough for a loaded sanitizer build to connect within them.
inline client::connection::Timings short_timings() {
  client::connection::Timings t;
  t.UNABLE_TO_CONNECT_SERVICE_DISCOVERY = 0.5;
  t.UNABLE_TO_CONNECT = 0.375;
  t.HEARTBEAT_TIMEOUT = 0.625;
  t.CONNECTING_TIMEOUT = 3;
  t.SOCKET_ERROR = 0.25;
  t.SERVER_ERROR = 0.75;
  t.SOCKET_WRITE_ERROR = 0.875;
  t.REQUESTS_DISCOVERY_TIMEOUT = 2;
  t.PYCURL_DISCOVERY_TIMEOUT = 2.5;
  return t;
}

// A status publication as the watcher saw it: its index among the publications, when it came
// and the status itself.
struct SeenStatus {
  std::size_t index = 0;
  double at = 0;
  world::Connection connection;
};

// One publication or message as the test saw it, with the time it arrived.
struct Seen {
  double at = 0;
  std::string event;
  Payload payload;
};

class ClientRig {
 public:
  explicit ClientRig(RigOptions options = {}) : options_(std::move(options)), service_(options_.service) {
    if (options_.capture_logs) logs_.emplace();
  }

  // Ends the client's attempt and waits for its threads: a thread left running while the
  // process exits would race the libraries' exit handlers.
  ~ClientRig() {
    if (started_) {
      send(core::REQUEST_DISCONNECT, std::string("test over"));
      wait_status(ClientStatus::disconnected, 5, 0,
                  [](const world::Connection& c) { return c.info.value("reason", Json()) == "test over"; });
    }
    system_.stop();
    wait_for_attempt_threads(20);
    // Every log line of the agent must have rendered.
    if (logs_)
      for (const auto& line : logs_->lines())
        if ((line.logger == "client" || line.logger == "libs") &&
            line.text.find("bad log format") != std::string::npos)
          ADD_FAILURE() << line.logger << ": " << line.text;
  }

  // Threads the client agent started inherit its thread's name; once the system has stopped,
  // every thread of that name is an attempt's thread.
  static int attempt_threads() {
    int count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == Client::name) ++count;
    }
    return count;
  }
  static bool wait_for_attempt_threads(double timeout) {
    const double end = monotonic() + timeout;
    while (attempt_threads() > 0) {
      if (monotonic() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  dev_service::DevService& service() { return service_; }
  const std::shared_ptr<world::World>& world() const { return world_; }
  const std::shared_ptr<world::HttpConfig>& http_config() const { return http_config_; }
  defs::MainLoopQueue& main_loop_queue() { return *main_loop_queue_; }
  test::RecordingAgent& core() { return *core_; }
  LogCapture& logs() { return *logs_; }
  const LogCapture& logs() const { return *logs_; }
  bool capturing_logs() const { return logs_.has_value(); }

  // Starts the service (unless the test started it already) and the actor system with the
  // client.
  void start(bool start_service = true) {
    if (start_service) service_.start();
    world_ = std::make_shared<world::World>();
    world_->configuration.account = std::make_shared<world::Account>(
        options_.no_email ? std::nullopt
                          : std::optional<std::string>(options_.email.value_or(service_.options().email)),
        options_.no_client_key
            ? std::nullopt
            : std::optional<std::string>(options_.client_key.value_or(service_.options().client_key)),
        options_.computer_id);
    world_->configuration.computer.name = "test-computer";
    world_->configuration.world_id = "5b0b7cbe-0d5f-4d43-9e4a-6a1b8b0b1d10";
    world_->state.instance_id = "b6b8f7d0-1a9e-4e52-8f3c-2b8c1f0c9a21";
    http_config_ = std::make_shared<world::HttpConfig>();
    http_config_->proxy = options_.proxy;
    http_config_->ssl_verify = options_.ssl_verify;
    http_config_->engine = options_.engine;
    http_config_->cacert_file = service_.ca_file().string();
    main_loop_queue_ = std::make_shared<defs::MainLoopQueue>();

    system_.spawn<actors::PubSubAgent>();
    system_.spawn<actors::ScheduleAgent>();
    core_ = &static_cast<test::RecordingAgent&>(system_.add(
        "core",
        std::make_unique<test::RecordingAgent>([this](test::RecordingAgent& self, const actors::Message& m) {
          record("core", m);
          if (m.event == core::UPDATE_ACCOUNT && options_.core_republishes_accounts) {
            self.open("pubsub").send("publish", actors::Publish{core::UPDATE_ACCOUNT, m.payload});
          }
        })));
    watcher_ = &static_cast<test::RecordingAgent&>(system_.add(
        "watcher", std::make_unique<test::RecordingAgent>(
                       [this](test::RecordingAgent&, const actors::Message& m) { record("watcher", m); },
                       [](test::RecordingAgent& self) {
                         auto pubsub = self.open("pubsub");
                         pubsub.send("subscribe", std::string(client::connection::UPDATE_CONNECTION));
                         pubsub.send("subscribe", std::string(client::connection::SERVER_MESSAGE));
                         // Answered by pubsub after both subscriptions: the watcher hears it once it is subscribed.
                         pubsub.send("subscribe", std::string("watcher_ready"));
                         pubsub.send("publish", actors::Publish{"watcher_ready", {}});
                       })));
    system_.start();
    if (!watcher_->wait_for("watcher_ready", 5)) throw std::runtime_error("watcher never subscribed");

    struct Spec {
      ClientRig* rig;
      void configure(inject::Binder& binder) {
        binder.bind<world::World>(rig->world_);
        world::SystemInfo info;
        info.hostname = "test-host";
        info.username = "test-user";
        binder.bind_value<world::SystemInfo>(info);
        binder.bind<defs::MainLoopQueue>(rig->main_loop_queue_);
        binder.bind<world::HttpConfig>(rig->http_config_);
        binder.bind_value<defs::UrlFactory>(
            defs::UrlFactory(rig->service_base_url(), rig->world_->configuration.computer.name,
                             rig->world_->configuration.world_id, rig->world_->state.instance_id));
        binder.bind_value<defs::RequestHeaders>(defs::RequestHeaders{{"X-Test", "client"}});
        binder.bind_value<defs::ServiceDiscoveryParams>(defs::ServiceDiscoveryParams{});
        binder.bind_value<paths::LogsDir>(paths::LogsDir{"/nonexistent-logs"});
        binder.bind_value<world::OverrideServerAddress>(rig->options_.override_server_address);
        binder.bind_value<defs::ServerProtocolLogFile>(
            defs::ServerProtocolLogFile{rig->options_.protocol_log});
        binder.bind_value<client::connection::Timings>(rig->options_.timings);
      }
    };
    inject::Injector injector(Spec{this});
    system_.add(inject::create<Client>(injector));
    started_ = true;
  }

  // Starts, waits for the hand-shake and for the account copy it sends core, then lets that copy
  // come back (with the default account it differs in the computer id only: nothing follows).
  // False when the hand-shake or the copy did not come in time.
  bool start_and_settle(double attempt_timeout) {
    start();
    if (!wait_status(ClientStatus::handshaked, attempt_timeout)) return false;
    if (!core_->wait_for(core::UPDATE_ACCOUNT, 2)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
  }

  std::string service_base_url() const { return service_.base_url(); }
  void set_override_server_address(world::OverrideServerAddress address) {
    options_.override_server_address = std::move(address);
  }

  // Sends the client a message as core would.
  void send(const std::string& event, Payload payload = {}) {
    system_.channel("client", "core").send(event, std::move(payload));
  }
  // Publishes on pubsub as core would.
  void publish(const std::string& topic, Payload payload) {
    system_.channel("pubsub", "core").send("publish", actors::Publish{topic, std::move(payload)});
  }

  // Every status published so far, in order, with its arrival time.
  std::vector<SeenStatus> statuses() const {
    std::vector<SeenStatus> out;
    for (const auto& seen : seen("watcher")) {
      if (seen.event == client::connection::UPDATE_CONNECTION) {
        out.push_back({out.size(), seen.at, payload_as<world::Connection>(seen.payload)});
      }
    }
    return out;
  }
  std::vector<ClientStatus> status_kinds() const {
    std::vector<ClientStatus> out;
    for (const auto& seen : statuses()) out.push_back(seen.connection.status);
    return out;
  }

  // Waits for a status of that kind (and matching `extra`) among the publications from index
  // `from` on.
  std::optional<SeenStatus> wait_status(
      ClientStatus status, double timeout, std::size_t from = 0,
      const std::function<bool(const world::Connection&)>& extra = {}) const {
    std::optional<SeenStatus> found;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(timeout), [&] {
      std::size_t index = 0;
      for (const auto& s : seen_) {
        if (s.first != "watcher" || s.second.event != client::connection::UPDATE_CONNECTION) continue;
        const auto& connection = payload_as<world::Connection>(s.second.payload);
        if (index >= from && connection.status == status && (!extra || extra(connection))) {
          found = SeenStatus{index, s.second.at, connection};
          return true;
        }
        ++index;
      }
      return false;
    });
    return found;
  }

  // The wait between the disconnect with `reason` and the next attempt's discovery status.
  // Gives a negative number when either did not come in time.
  double measure_wait(const std::string& reason, double timeout) const {
    auto disconnected = wait_status(ClientStatus::disconnected, timeout, 0, [&](const world::Connection& c) {
      return c.info.value("reason", Json()) == Json(reason);
    });
    if (!disconnected) return -1;
    auto next = wait_status(ClientStatus::service_discovery, timeout, disconnected->index + 1);
    if (!next) return -2;
    return next->at - disconnected->at;
  }

  // Messages that reached the watcher (publications) or core.
  std::vector<Seen> seen(const std::string& who) const {
    std::lock_guard lock(mutex_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.first == who) out.push_back(s.second);
    return out;
  }

  // Waits until `who` has seen n messages of that event (as recorded here).
  bool wait_seen(const std::string& who, const std::string& event, std::size_t n, double timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeout), [&] {
      std::size_t count = 0;
      for (const auto& s : seen_)
        if (s.first == who && s.second.event == event) ++count;
      return count >= n;
    });
  }

  std::vector<world::GuiLog> gui_lines() const {
    std::vector<world::GuiLog> out;
    for (const auto& s : seen("core"))
      if (s.event == core::LOG_TO_GUI) out.push_back(payload_as<world::GuiLog>(s.payload));
    return out;
  }

  // The next item of the main-loop queue, waiting at most timeout seconds.
  std::optional<client::connection::Disconnected> next_disconnected(double timeout) {
    auto item = main_loop_queue_->get(timeout);
    if (!item) return std::nullopt;
    if (auto* d = std::get_if<client::connection::Disconnected>(&*item)) return *d;
    return std::nullopt;
  }

  // Forgets what was seen so far (long runs).
  void clear_records() {
    {
      std::lock_guard lock(mutex_);
      seen_.clear();
    }
    core_->clear();
    watcher_->clear();
  }

  actors::ActorSystem& system() { return system_; }

 private:
  void record(const std::string& who, const actors::Message& m) {
    {
      std::lock_guard lock(mutex_);
      seen_.emplace_back(who, Seen{monotonic(), m.event, m.payload});
    }
    changed_.notify_all();
  }

  std::optional<LogCapture> logs_;
  RigOptions options_;
  dev_service::DevService service_;
  bool started_ = false;
  std::shared_ptr<world::World> world_;
  std::shared_ptr<world::HttpConfig> http_config_;
  std::shared_ptr<defs::MainLoopQueue> main_loop_queue_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, Seen>> seen_;
  test::RecordingAgent* core_ = nullptr;
  test::RecordingAgent* watcher_ = nullptr;
  actors::ActorSystem system_;
};

}  // namespace korvalith::test

namespace korvalith::test {

// The fixed wait after a failure: the agent chose it (its debug line names it in milliseconds)
// and the next attempt comes no earlier than the wait and not much later (the scheduler and
// loopback add a few milliseconds).
inline void expect_wait_after(const ClientRig& rig, const std::string& reason, double wait) {
  const double measured = rig.measure_wait(reason, wait + 15);
  ASSERT_GE(measured, 0) << "no disconnect with reason '" << reason << "' or no next attempt (" << measured
                         << ")";
  EXPECT_GE(measured, wait - 0.02) << reason;
  EXPECT_LE(measured, wait + 0.5) << reason;
  const std::string line = "... reconnecting in " + std::to_string(static_cast<int>(wait * 1000)) + "ms";
  if (rig.capturing_logs()) {
    EXPECT_TRUE(rig.logs().contains(line)) << line << "\n" << rig.logs().dump();
  }
}

}  // namespace korvalith::test
