#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "korvalith/log_sender/reports.hpp"
#include "korvalith/world/component.hpp"
#include "korvalith/world/proxy.hpp"
#include "korvalith/world/world.hpp"

// Payloads of the core agent's events that are more than one plain value. The plain ones:
// "send" a Json {"event", "payload"}; "request_connect"/"request_disconnect" the reason
// text; "request_logout" a Json {"reason"}; "update_account" a shared Account;
// "http_config_update" a shared HttpConfig; "ssl_verify_update", "retain_printjobs_update"
// and "scales_enabled" a bool; "http_engine_update" and "open_browser" a text; the printer,
// scales and leaked-thread events a Json.
namespace korvalith::core {

// Status of one print job, as the printer component reports it.
struct PrintJobStatus {
  std::int64_t job_id = 0;
  std::string status;
  std::string message;

  friend bool operator==(const PrintJobStatus&, const PrintJobStatus&) = default;
};

// "proxy_update": {"proxy": the new proxy, or none to use no proxy}.
using ProxyUpdate = std::map<std::string, std::optional<world::Proxy>>;

// "world_changed": a copy of the world taken when it changed, and which part changed.
struct WorldChanged {
  world::World world;
  world::Component component;
};

// "send_logs": (reason, request id).
using SendLogsRequest = std::pair<std::string, std::string>;

// "sent_logs_update" from the log thread: (request id, the report, or none at the end).
using SentLogsData = std::pair<std::string, std::optional<log_sender::Report>>;

// "sent_logs_update" as published: {"request_id", "payload"}.
struct SentLogsUpdate {
  std::string request_id;
  std::optional<log_sender::Report> payload;

  friend bool operator==(const SentLogsUpdate&, const SentLogsUpdate&) = default;
};

// "sent_logs_to_server" to the preferences window: always (true, none) when an upload ended.
using SentLogsToServer = std::pair<bool, std::optional<std::string>>;

}  // namespace korvalith::core
