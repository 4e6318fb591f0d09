#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvalith/actors/actors.hpp"
#include "korvalith/core/core_agent.hpp"
#include "korvalith/core/events.hpp"
#include "support/recording_agent.hpp"
#include "support/temp_folder.hpp"

namespace korvalith::test {

// The core agent in a real actor system, every agent it talks to a recording stand-in: "client",
// "preferences", "welcome", "systray", the scheduler (answers the first `scheduler_answers`
// requests at once) and "pubsub" (records subscriptions and publications).
struct CoreFixture {
  struct Options {
    std::string base_url = "https://print.example";
    // Where the world is stored; empty: a fresh file in the fixture's folder.
    std::filesystem::path store_file;
    int scheduler_answers = 0;
    double log_stall_timeout = 5.0;
  };

  CoreFixture() : CoreFixture(Options{}) {}
  explicit CoreFixture(Options options);
  ~CoreFixture();

  // Sends the core agent a message, as the outside would.
  void send(const std::string& event, Payload payload = {});
  // Returns once the core agent handled everything sent before, and what it sent itself then.
  void sync();

  std::vector<actors::Publish> publications(const std::string& topic) const;
  std::optional<actors::Publish> wait_publication(const std::string& topic, std::size_t nth = 1,
                                                  double timeout = 5.0) const;
  std::vector<std::string> subscriptions() const;

  // What the store file holds now, loaded into a fresh world.
  world::World stored() const;

  test::TempFolder folder;
  std::filesystem::path logs_dir;
  std::filesystem::path store_file;
  std::shared_ptr<world::World> world;
  std::shared_ptr<world::Account> account;
  std::shared_ptr<world::SystemInfo> system_info;
  std::shared_ptr<world::HttpConfig> http_config;
  std::shared_ptr<defs::MainLoopQueue> main_loop_queue;

  actors::ActorSystem system;
  test::RecordingAgent* client = nullptr;
  test::RecordingAgent* preferences = nullptr;
  test::RecordingAgent* welcome = nullptr;
  test::RecordingAgent* systray = nullptr;
  test::RecordingAgent* scheduler = nullptr;
  test::RecordingAgent* pubsub = nullptr;
  core::CoreAgent* core = nullptr;

 private:
  void sync_once();
  int syncs_ = 0;
};

}  // namespace korvalith::test
