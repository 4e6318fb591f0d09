#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "korvalith/util/types.hpp"
#include "korvalith/world/account.hpp"
#include "korvalith/world/connection.hpp"
#include "korvalith/world/proxy.hpp"

namespace korvalith::world {

// Printer settings and printer states are owned by the printer component; the world only
// keeps and stores them.
using PrinterSettings = Json;
using PrinterStatus = Json;

struct Computer {
  std::string name;

  friend bool operator==(const Computer&, const Computer&) = default;
};

struct SerialScales {
  Json devices = Json::object();

  friend bool operator==(const SerialScales&, const SerialScales&) = default;
};

// A scales device is the scales component's own JSON description of it.
struct ScalesSettings {
  bool enabled = false;
  std::map<Json, std::string> device_names;
  std::set<Json> whitelist;

  friend bool operator==(const ScalesSettings&, const ScalesSettings&) = default;
};

// The persistent part of the world.
struct Configuration {
  // Shared, not copied: the agents hold this very object and it changes in place.
  std::shared_ptr<Account> account = std::make_shared<Account>();
  Computer computer;
  std::string world_id;
  PrinterSettings printer_settings = Json::object();
  SerialScales serial_scales;
  std::optional<Proxy> proxy;
  bool ssl_verify = true;
  std::string http_engine = "requests";  // "pycurl" or "requests"
  bool retain_printjobs = false;
  ScalesSettings scales_settings;

  // An independent copy; the account is copied too.
  Configuration clone() const;

  // Compares the accounts by their fields, not by pointer.
  friend bool operator==(const Configuration& a, const Configuration& b);
};

// The runtime part of the world.
struct State {
  std::string instance_id;
  PrinterStatus printers = Json::object();
  Connection connection;

  friend bool operator==(const State&, const State&) = default;
};

// The local world. A plain copy shares the account object; clone() shares nothing.
struct World {
  Configuration configuration;
  State state;

  World clone() const;

  friend bool operator==(const World&, const World&) = default;
};

}  // namespace korvalith::world
