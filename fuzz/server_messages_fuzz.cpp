// The server messages the connection agent reads: a frame body, decoded as the listening thread
// decodes it and handed on as {"event", "payload", "connection_id"}, then read as the agent reads
// an "error", an "authenticate.response" or any other event. A malformed message may throw (the
// agent's framework logs it and goes on), but a reason the user sees never holds a raw control
// character but a tab, and an accepted hand-shake carries the ids the payload holds.
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "korvalith/client/connection/server_message_decode.hpp"
#include "korvalith/client/transport/frames.hpp"
#include "korvalith/util/errors.hpp"
#include "korvalith/util/escape.hpp"

namespace {

using korvalith::Json;
using namespace korvalith::client::connection;

// A tab is let through as the escaping lets it through: it moves no line and hides nothing.
bool has_controls(const std::string& text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

void read_as_the_agent(const Json& message) {
  const auto [event, connection_id, payload] = server_message_parts(message);
  (void)korvalith::escape_controls(event);
  if (event == "error") {
    (void)korvalith::escape_controls(payload.dump());
    (void)server_error_reason(payload);
  } else if (event == "authenticate.response") {
    const auto response = authenticate_response(payload);
    if (const auto* refused = std::get_if<AuthenticateRefused>(&response)) {
      if (has_controls(refused->reason))
        korvalith::fuzz::broken("server_messages", "raw control in a reason");
    } else {
      const auto& accepted = std::get<AuthenticateAccepted>(response);
      const Json& account = payload.at("accountId");
      if (account.is_number_integer() && account.get<std::int64_t>() != accepted.account_id)
        korvalith::fuzz::broken("server_messages", "account id changed on its way");
    }
  } else {
    (void)korvalith::escape_controls(payload.dump());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json message = Json::object();
  try {
    auto decoded =
        korvalith::client::transport::read_message(korvalith::client::transport::Bytes(data, data + size));
    message["event"] = std::move(decoded.type);
    message["payload"] = std::move(decoded.payload);
    message["connection_id"] = "C-fuzz";
  } catch (const korvalith::Error&) {
    return 0;  // the listening thread's own refusal
  } catch (const std::exception& error) {
    korvalith::fuzz::undocumented("server_messages frame", error);
  }
  try {
    read_as_the_agent(message);
  } catch (const korvalith::Error&) {
  } catch (const nlohmann::json::exception&) {
  } catch (const std::exception& error) {
    korvalith::fuzz::undocumented("server_messages", error);
  }
  return 0;
}
