#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "korvalith/actors/channel.hpp"
#include "korvalith/client/connection/definitions.hpp"
#include "korvalith/defs/request_headers.hpp"
#include "korvalith/logs/logger.hpp"
#include "korvalith/util/errors.hpp"
#include "korvalith/world/http_config.hpp"

namespace korvalith::client::connection {

// A discovery request or reply that cannot be used. gui_msg is the reason the user sees; when
// none or empty is given it is logger_msg.
class ServiceDiscoveryFail : public RuntimeError {
 public:
  explicit ServiceDiscoveryFail(std::string logger_msg, std::optional<std::string> gui_msg = std::nullopt);
  const std::string& logger_msg() const { return logger_msg_; }
  const std::string& gui_msg() const { return gui_msg_; }

 private:
  std::string logger_msg_;
  std::string gui_msg_;
};

// Payload of "service_discovery_fail": (connection id, reason text).
using ServiceDiscoveryFailPayload = std::pair<std::string, std::string>;

// The largest reply body either engine takes ("body limit exceeded" past it); a discovery reply
// is a few hundred bytes. And how much of libcurl's debug trace is kept.
inline constexpr std::size_t DISCOVERY_BODY_LIMIT = 1024 * 1024;
inline constexpr std::size_t DISCOVERY_DEBUG_TRACE_LIMIT = 64 * 1024;

// Thread bodies: each makes one discovery request and posts exactly one message to
// client_mailbox, "service_discovery" with a ServiceDiscoveryPayload or "service_discovery_fail"
// with a ServiceDiscoveryFailPayload. They never throw. The request time-out is the engine's one
// of `timings`.
void requests_service_discovery(std::string url, defs::RequestHeaders headers, std::string connection_id,
                                actors::Mailbox client_mailbox, world::HttpConfig http_config,
                                Timings timings);
void pycurl_service_discovery(std::string url, defs::RequestHeaders headers, std::string connection_id,
                              actors::Mailbox client_mailbox, world::HttpConfig http_config, Timings timings);

// Checks and decodes a discovery reply (the body bytes and the HTTP status); logs on `logger`
// when it is not null. Raises ServiceDiscoveryFail.
ServiceDiscoveryPayload decode_service_discovery(const std::string& connection_id,
                                                 const std::string& response, long status_code,
                                                 const std::shared_ptr<logs::Logger>& logger);

// The network location of a URL: host, and ":port" when the URL names one.
std::string url_netloc(const std::string& url);

}  // namespace korvalith::client::connection
