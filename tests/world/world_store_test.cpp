/*
 * Tests the file store that keeps a World's configuration between runs, mainly by writing a world
 * with set() and reading the file back through a new store. numbered_world() and number_of() work
 * as a pair: the first puts one number into many components, the second checks that they still
 * agree, which would show a mix of two writes. For a user without rights and for a killed writer,
 * helper() describes a second run of this same program, in which WorldStoreHelper.Run does the
 * writing and reports in RESULT: and STORED: lines.
 */
#include "korvalith/world/world_store.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_folder.hpp"

namespace korvalith::world {
namespace {

using test::TempFolder;

constexpr const char* HELPER_ENV = "KORVALITH_WORLD_STORE_HELPER";
constexpr const char* SECRET_KEY = "secret-client-key-7f3a";

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type bits but keeps the set-id and sticky bits, so an expected 0600
  // also means that none of those is set.
  return info.st_mode & 07777;
}

World loaded_from(const std::filesystem::path& file) {
  // Uses a new store and a new world, so that nothing kept in an earlier store's memory can hide a
  // missing write.
  World world;
  WorldStore(file).load(world);
  return world;
}

// A world whose every persistent component carries the number n.
World numbered_world(int n) {
  World world;
  world.configuration.account->set_data({std::to_string(n) + "@example.com", SECRET_KEY, n});
  world.configuration.computer.name = "pc-" + std::to_string(n);
  world.configuration.world_id = std::to_string(n);
  world.configuration.printer_settings = Json{{"n", n}};
  world.configuration.serial_scales.devices = Json{{"n", n}};
  world.configuration.proxy = Proxy{"http", "host-" + std::to_string(n), "8080", std::nullopt};
  world.configuration.scales_settings.device_names[Json{{"n", n}}] = std::to_string(n);
  return world;
}

// The number every component of a loaded world carries; fails when they disagree.
int number_of(const World& world) {
  const int n = std::stoi(world.configuration.world_id);
  EXPECT_EQ(world.configuration.account->email(), std::to_string(n) + "@example.com");
  EXPECT_EQ(world.configuration.account->computer_id(), n);
  EXPECT_EQ(world.configuration.computer.name, "pc-" + std::to_string(n));
  EXPECT_EQ(world.configuration.printer_settings, (Json{{"n", n}}));
  EXPECT_EQ(world.configuration.serial_scales.devices, (Json{{"n", n}}));
  EXPECT_EQ(world.configuration.proxy->host, "host-" + std::to_string(n));
  // One entry only: the device of an earlier write must be replaced, not joined by the new one, as
  // when {"n":2} follows {"n":1}.
  EXPECT_EQ(world.configuration.scales_settings.device_names.size(), 1u);
  return n;
}

// This test program run again as a helper (see WorldStoreHelper below), optionally as the
// unprivileged user.
struct Helper {
  std::filesystem::path program;
  test::ChildProcess::Options options;
};
Helper helper(const std::string& task, bool unprivileged) {
  // Resolved here, since in a process started through setpriv the link would lead to setpriv.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  Helper h{self, {}};
  h.options.env[HELPER_ENV] = task;
  h.options.args = {"--gtest_filter=WorldStoreHelper.Run"};
  // Root passes over folder permissions, so it has to drop to another user; anyone else is already
  // bound by them and runs the program directly.
  if (unprivileged && ::geteuid() == 0) {
    h.program = "/usr/bin/setpriv";
    // Put before the filter, so the command reads setpriv, its three options, this program, then
    // the filter, which thus reaches the test program and not setpriv.
    h.options.args.insert(h.options.args.begin(),
                          {"--reuid=nobody", "--regid=nogroup", "--clear-groups", self});
  }
  return h;
}

// Lines of the helper's output that start with `prefix`, the prefix taken off.
std::vector<std::string> helper_lines(const std::string& output, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(output);
  std::string text;
  while (std::getline(lines, text)) {
    if (text.rfind(prefix, 0) == 0) found.push_back(text.substr(prefix.size()));
  }
  return found;
}

// The helper side: does nothing unless started by helper().
TEST(WorldStoreHelper, Run) {
  const char* task = std::getenv(HELPER_ENV);
  if (!task) GTEST_SKIP() << "runs only as a helper process";
  const std::string text(task);
  // Split at the first colon only, so a path may hold further ones: set-once:/tmp/a:b gives
  // set-once and /tmp/a:b.
  const std::size_t colon = text.find(':');
  const std::string kind = text.substr(0, colon);
  const std::filesystem::path file = text.substr(colon + 1);
  WorldStore store(file);
  if (kind == "set-once") {
    try {
      store.set(numbered_world(1));
      std::cout << "RESULT:stored" << std::endl;
    } catch (const WorldStoreError& error) {
      std::cout << "RESULT:" << error.what() << std::endl;
    }
  } else if (kind == "write-forever") {
    for (int n = 1;; ++n) {
      store.set(numbered_world(n));
      // Printed after set() has returned, so a number in the output stands for a finished write.
      // std::endl flushes it; a SIGKILL would lose text still in the buffer.
      std::cout << "STORED:" << n << std::endl;
    }
  }
}

TEST(WorldStore, EveryPersistentComponentComesBackAsStored) {
  struct Case {
    const char* component;
    std::function<void(World&)> change;
  };
  const std::vector<Case> cases = {
      {"account",
       [](World& w) {
         w.configuration.account->set_data({"user@example.com", SECRET_KEY, 42});
       }},
      {"account without key",
       [](World& w) {
         w.configuration.account->set_data({"user@example.com", std::nullopt, std::nullopt});
       }},
      {"configuration",
       [](World& w) {
         w.configuration.computer.name = "office-pc";
         w.configuration.world_id = "world-1";
         w.configuration.ssl_verify = false;
         w.configuration.http_engine = "pycurl";
         w.configuration.retain_printjobs = true;
       }},
      {"printer settings",
       [](World& w) {
         w.configuration.printer_settings = Json{{"p1", {{"copies", 2}, {"tray", "A4"}}}};
       }},
      {"proxy with auth",
       [](World& w) {
         w.configuration.proxy =
             Proxy{"socks5", "proxy.lan", "1080", std::make_pair(std::string("u"), std::string("p w"))};
       }},
      {"proxy without auth",
       [](World& w) {
         w.configuration.proxy = Proxy{"http", "proxy.lan", "3128", std::nullopt};
       }},
      {"serial scales",
       [](World& w) {
         w.configuration.serial_scales.devices = Json{{"/dev/ttyS0", {{"baud", 9600}}}};
       }},
      {"scales settings",
       [](World& w) {
         auto& s = w.configuration.scales_settings;
         s.enabled = true;
         // This map is keyed by whole JSON objects, which can't be member names in JSON, so the
         // case also covers how the store writes such keys.
         s.device_names[Json{{"vendor_id", 1}, {"product_name", "Scale A"}}] = "Front desk";
         s.whitelist.insert(Json{{"vendor_id", 1}});
         s.whitelist.insert(Json{{"vendor_id", 2}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.component);
    TempFolder folder;
    World world;
    c.change(world);
    WorldStore(folder / "world.db").set(world);
    EXPECT_EQ(loaded_from(folder / "world.db").configuration, world.configuration);
  }
}

TEST(WorldStore, RuntimeStateIsNotStoredAndALaterWriteReplacesAnEarlierOne) {
  TempFolder folder;
  WorldStore store(folder / "world.db");
  World world = numbered_world(1);
  world.state.printers = Json{{"p1", "online"}};
  world.state.instance_id = "instance";
  store.set(world);
  store.set(numbered_world(2));
  const World loaded = loaded_from(folder / "world.db");
  EXPECT_EQ(number_of(loaded), 2);
  EXPECT_EQ(loaded.state, State{});
}

TEST(WorldStore, LoadKeepsTheHeldAccountObjectAndLeavesUnstoredPartsAlone) {
  TempFolder folder;
  World empty;
  // Nothing has been stored yet: load() must neither throw nor reset the id.
  empty.configuration.world_id = "kept";
  WorldStore(folder / "world.db").load(empty);
  EXPECT_EQ(empty.configuration.world_id, "kept");

  WorldStore(folder / "world.db").set(numbered_world(5));
  World world;
  // A second pointer to the same account, as other holders would have. The load must fill that
  // object in place; replacing it would leave them with old data.
  const auto held = world.configuration.account;
  WorldStore(folder / "world.db").load(world);
  EXPECT_EQ(world.configuration.account, held);
  EXPECT_EQ(held->client_key(), SECRET_KEY);
}

TEST(WorldStore, FileIsPrivateAndAMadeFolderToo) {
  TempFolder folder;
  const auto file = folder / "settings" / "world.db";
  WorldStore(file).set(numbered_world(1));
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);

  // A file left readable by others is made private when the store opens it.
  const auto loose = folder / "loose.db";
  // Opening and closing at once leaves an empty file, which the store must also accept as one with
  // nothing stored.
  std::ofstream(loose).close();
  ::chmod(loose.c_str(), 0644);
  WorldStore(loose).set(numbered_world(1));
  EXPECT_EQ(mode_of(loose), 0600u);
}

TEST(WorldStore, FailuresNameTheirCauseAndNeverTheClientKey) {
  TempFolder folder;
  std::ofstream(folder / "plain-file") << "x";
  try {
    WorldStore(folder / "plain-file" / "world.db").set(numbered_world(1));
    FAIL() << "stored below a file";
  } catch (const WorldStoreError& error) {
    EXPECT_NE(std::string(error.what()).find("not a folder"), std::string::npos) << error.what();
  }

  // A damaged row holding the key: the error names the row, not what it holds.
  const auto file = folder / "world.db";
  WorldStore(file).set(numbered_world(1));
  {
    // The block closes the stream at its end, which writes the change out before the store reads
    // the file. Opening with in and out together keeps the old content.
    std::fstream raw(file, std::ios::in | std::ios::out | std::ios::binary);
    std::stringstream bytes;
    bytes << raw.rdbuf();
    std::string content = bytes.str();
    const std::size_t at = content.find("\"client_key\"");
    ASSERT_NE(at, std::string::npos);
    content[at] = '{';  // same length, no longer JSON
    // Moves back to the start, as reading left the position at the end, and a file stream needs a
    // seek between reading and writing.
    raw.seekp(0);
    raw << content;
  }
  try {
    loaded_from(file);
    FAIL() << "loaded a damaged row";
  } catch (const WorldStoreError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("account"), std::string::npos) << text;
    EXPECT_EQ(text.find(SECRET_KEY), std::string::npos) << text;
  }
}

// One text that cannot be encoded (a scales device's name, a printer setting) once made every
// later write fail, logout included, so a cleared client key came back at the next start.
TEST(WorldStore, ComponentThatCannotBeEncodedKeepsItsRowAndNeverBlocksTheOthers) {
  struct Case {
    const char* name;
    std::function<void(World&)> spoil;
    const char* component;
  };
  const std::vector<Case> cases = {
      {"printer settings",
       [](World& w) {
         // The bytes ff and fe occur in no UTF-8 text, so this can't be written as JSON.
         w.configuration.printer_settings = Json{{"name", "\xff\xfe not UTF-8"}};
       },
       "printer_settings"},
      {"scales device name",
       [](World& w) {
         // The byte e9 opens a three-byte UTF-8 sequence that is not continued. The key is the one
         // numbered_world(2) uses, so its entry is overwritten and the map still has one.
         w.configuration.scales_settings.device_names[Json{{"n", 2}}] = "scale \xe9";
       },
       "scales_settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const auto file = folder / "world.db";
    WorldStore store(file);
    store.set(numbered_world(1));
    // Holds what write 1 left in the file, the value the spoiled component must still have after
    // write 2.
    const World before = loaded_from(file);

    World bad = numbered_world(2);
    c.spoil(bad);
    bad.configuration.account->set_client_key(std::nullopt);  // the user logged out
    try {
      // set() has to do two things here: store the components that can be encoded, and still throw
      // to name the one that can't.
      store.set(bad);
      ADD_FAILURE() << "the unstorable component was not reported";
    } catch (const WorldStoreError& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find(c.component), std::string::npos) << text;
      EXPECT_EQ(text.find("\xff"), std::string::npos);
      EXPECT_EQ(text.find("\xe9"), std::string::npos);
    }

    const World after = loaded_from(file);
    EXPECT_EQ(after.configuration.account->client_key(), std::nullopt) << "the logout is stored";
    EXPECT_EQ(after.configuration.account->email(), "2@example.com");
    EXPECT_EQ(after.configuration.world_id, "2");
    EXPECT_EQ(after.configuration.proxy->host, "host-2");
    // The spoiled component stays at write 1 and the other moves to write 2: with the printer
    // settings spoiled, they still read n = 1 while the device names are those of world 2.
    if (std::string(c.component) == "printer_settings") {
      EXPECT_EQ(after.configuration.printer_settings, before.configuration.printer_settings);
      EXPECT_EQ(after.configuration.scales_settings.device_names,
                bad.configuration.scales_settings.device_names);
    } else {
      EXPECT_EQ(after.configuration.scales_settings.device_names,
                before.configuration.scales_settings.device_names);
      EXPECT_EQ(after.configuration.printer_settings, bad.configuration.printer_settings);
    }

    store.set(numbered_world(3));
    EXPECT_EQ(number_of(loaded_from(file)), 3) << "a later clean world stores whole";
  }
}

TEST(WorldStore, FolderTheUserMayNotWriteFailsTheWrite) {
  TempFolder folder;
  const auto locked = folder / "locked";
  // The helper may run as another user, so the outer folder gets 0755 to let it through, while
  // 0555 on the inner one refuses new files even to its owner.
  std::filesystem::create_directory(locked);
  ::chmod(folder.path().c_str(), 0755);
  ::chmod(locked.c_str(), 0555);
  Helper h = helper("set-once:" + (locked / "world.db").string(), true);
  const auto results = helper_lines(test::run_program(h.program, h.options).out, "RESULT:");
  // A helper that was skipped or died gives no line, and results[0] would then not exist.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("Permission denied"), std::string::npos) << results[0];
  EXPECT_EQ(results[0].find(SECRET_KEY), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(locked / "world.db"));
}

TEST(WorldStore, KilledWriterLosesNothingItHadStored) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TempFolder folder;
    const auto file = folder / "world.db";
    Helper h = helper("write-forever:" + file.string(), false);
    test::ChildProcess child(h.program, h.options);
    // The rounds wait for writes 40, 60 and 80, so the kill comes at different ages of the file.
    // The newline in the searched text keeps STORED:40 from matching the start of STORED:400.
    child.wait_for_output("STORED:" + std::to_string(40 + 20 * round) + "\n", 60);
    child.send_signal(SIGKILL);
    child.wait(10);
    // The writer may have gone on past the awaited line, so the highest number it printed counts.
    // The file may hold one more than that, when the kill fell between a finished write and its
    // line, hence the comparison with at least.
    int acknowledged = 0;
    for (const auto& more : helper_lines(child.out(), "STORED:"))
      acknowledged = std::max(acknowledged, std::stoi(more));
    ASSERT_GT(acknowledged, 0);
    // Whole writes only: every component of the same write, and none older than the last
    // one the writer saw committed.
    EXPECT_GE(number_of(loaded_from(file)), acknowledged);
  }
}

}  // namespace
}  // namespace korvalith::world
