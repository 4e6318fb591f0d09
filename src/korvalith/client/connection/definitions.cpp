#include "korvalith/client/connection/definitions.hpp"

#include <fmt/format.h>

#include "korvalith/util/text.hpp"

namespace korvalith::client::connection {

namespace {

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string optional_json(const std::optional<Json>& value) {
  return value ? value->dump() : std::string(NONE_TEXT);
}

}  // namespace

std::string Heartbeat::to_string() const {
  return fmt::format("Heartbeat(interval={}, timeout={})", interval, timeout);
}

std::string ServiceDiscoveryPayload::to_string() const {
  return fmt::format(
      "ServiceDiscoveryPayload(connection_id={}, address={}, port={}, version={}, api={}, "
      "heartbeat={}, remote_address={})",
      quoted(connection_id), address.dump(), port.dump(), version.dump(), optional_json(api),
      heartbeat.to_string(), optional_json(remote_address));
}

const char* state_name(const State& state) {
  static constexpr const char* names[] = {"Disconnected", "ServiceDiscovery", "Connecting", "Connected",
                                          "Handshaked"};
  return names[state.index()];
}

}  // namespace korvalith::client::connection
