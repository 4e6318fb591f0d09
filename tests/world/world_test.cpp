#include <gtest/gtest.h>

#include "korvalith/world/world.hpp"

using namespace korvalith;
using namespace korvalith::world;

namespace {

World sample_world() {
  World w;
  w.configuration.account = std::make_shared<Account>("user@example.com", "secret-key", 7);
  w.configuration.computer.name = "desk-1";
  w.configuration.world_id = "world-uuid";
  w.configuration.printer_settings = Json{{"printer-a", {{"paper", "A4"}}}};
  w.configuration.serial_scales.devices = Json{{"COM1", {{"baud", 9600}}}};
  w.configuration.proxy = Proxy{"socks5", "127.0.0.1", "1080", std::pair{"u", "p"}};
  w.configuration.ssl_verify = false;
  w.configuration.http_engine = "pycurl";
  w.configuration.retain_printjobs = true;
  w.configuration.scales_settings.enabled = true;
  const Json device{{"product_name", "Scale 9000"}};
  w.configuration.scales_settings.device_names[device] = "kitchen";
  w.configuration.scales_settings.whitelist.insert(device);
  w.state.instance_id = "instance-uuid";
  w.state.printers = Json::array({"printer-a"});
  w.state.connection = Connection{ClientStatus::handshaked, 42, Json{{"account_id", 42}}};
  return w;
}

}  // namespace

TEST(WorldClone, CopyEqualsTheOriginalButSharesNoAccount) {
  const World original = sample_world();
  const World copy = original.clone();
  EXPECT_EQ(copy, original);
  EXPECT_NE(copy.configuration.account.get(), original.configuration.account.get());
}

// Every kind of field changed on the clone leaves the original as it was.
TEST(WorldClone, ChangesToTheCloneNeverReachTheOriginal) {
  const World original = sample_world();
  const World reference = sample_world();
  World copy = original.clone();

  copy.configuration.account->set_client_key(std::nullopt);
  copy.configuration.account->set_email("other@example.com");
  copy.configuration.computer.name = "desk-2";
  copy.configuration.printer_settings["printer-a"]["paper"] = "Letter";
  copy.configuration.serial_scales.devices.erase("COM1");
  copy.configuration.proxy.reset();
  copy.configuration.scales_settings.device_names.clear();
  copy.configuration.scales_settings.whitelist.insert(Json{{"product_name", "Other"}});
  copy.state.printers.push_back("printer-b");
  copy.state.connection.info["account_id"] = 1;

  EXPECT_EQ(original, reference);
  EXPECT_EQ(original.configuration.account->client_key(), "secret-key");
  EXPECT_NE(copy, original);
}

TEST(WorldClone, PlainCopySharesTheAccountObject) {
  World original = sample_world();
  World shared = original;
  shared.configuration.account->set_client_key(std::nullopt);
  EXPECT_EQ(original.configuration.account->client_key(), std::nullopt);
}

TEST(WorldEquality, AccountsCompareByFieldsNotByPointer) {
  World a = sample_world();
  World b = sample_world();
  ASSERT_NE(a.configuration.account.get(), b.configuration.account.get());
  EXPECT_EQ(a, b);
  b.configuration.account->set_computer_id(8);
  EXPECT_NE(a, b);
}
