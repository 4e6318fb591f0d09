#include "korvalith/world/gui_log.hpp"

#include <array>
#include <utility>

#include "korvalith/util/errors.hpp"
#include "korvalith/world/text_form.hpp"

namespace korvalith::world {

namespace {

using E = GuiLogEvent;
constexpr std::array<std::pair<E, const char*>, 17> kNames{{
    {E::CLIENT_DISCONNECTED, "CLIENT_DISCONNECTED"},
    {E::CLIENT_FINDING_SERVER, "CLIENT_FINDING_SERVER"},
    {E::CLIENT_CONNECTING, "CLIENT_CONNECTING"},
    {E::CLIENT_CONNECTED, "CLIENT_CONNECTED"},
    {E::CLIENT_HANDSHAKED, "CLIENT_HANDSHAKED"},
    {E::APP_INFO, "APP_INFO"},
    {E::APP_POSSIBLE_LEAKED_THREAD, "APP_POSSIBLE_LEAKED_THREAD"},
    {E::UPDATE_PRINTJOB, "UPDATE_PRINTJOB"},
    {E::SENDING_LOGS, "SENDING_LOGS"},
    {E::SENDING_LOGS_ERROR, "SENDING_LOGS_ERROR"},
    {E::SENDING_LOGS_SUCCESS, "SENDING_LOGS_SUCCESS"},
    {E::APP_STARTING, "APP_STARTING"},
    {E::APP_STARTING_ERROR, "APP_STARTING_ERROR"},
    {E::APP_CLOSE, "APP_CLOSE"},
    {E::APP_CLOSE_WITH_ERROR, "APP_CLOSE_WITH_ERROR"},
    {E::COMMAND_LINE_CREDENTIALS_FAIL, "COMMAND_LINE_CREDENTIALS_FAIL"},
    {E::INITIAL_SIGINT, "INITIAL_SIGINT"},
}};

}  // namespace

const char* name(GuiLogEvent event) {
  for (const auto& [member, text] : kNames) {
    if (member == event) return text;
  }
  return "?";
}

GuiLogEvent gui_log_event_by_name(std::string_view name) {
  for (const auto& [member, text] : kNames) {
    if (name == text) return member;
  }
  throw AssertionError("GuiLogEvent has no member '" + std::string(name) + "'");
}

std::string GuiLog::to_string() const {
  return std::string("GuiLog(event=") + name(event) + ", text=" + text_form::quoted(text) + ")";
}

}  // namespace korvalith::world
