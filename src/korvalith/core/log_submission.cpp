/*
 * Translates the reports of one log upload into events for the core agent until the end value
 * arrives. It touches no agent state directly, sending everything through the mailbox and channel
 * it was given.
 */
#include "korvalith/core/log_submission.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "korvalith/build/constants.hpp"
#include "korvalith/core/events.hpp"
#include "korvalith/core/payloads.hpp"
#include "korvalith/world/gui_log.hpp"

namespace korvalith::core {

using log_sender::LogRef;
using log_sender::Progress;
using log_sender::Report;
using log_sender::SendingLogsFailed;
using world::GuiLog;
using world::GuiLogEvent;

// A failure report does not leave the loop; only the end value does, so the closing messages
// follow a failed upload as well.
void handle_log_submission(std::shared_ptr<log_sender::ReportQueue> queue, std::string request_id,
                           actors::Channel preferences_mailbox, actors::Mailbox core_mailbox) {
  core_mailbox.send(LOG_TO_GUI, GuiLog{GuiLogEvent::SENDING_LOGS, "Sending logs. Please wait."});
  double kb_sent = 0;
  while (true) {
    Report nxt = queue->get();
    if (const auto* progress = std::get_if<Progress>(&nxt)) {
      core_mailbox.send(SENT_LOGS_UPDATE, SentLogsData{request_id, nxt});
      // Keeps the latest position for the thank-you line: 1536 bytes becomes 1.5 and prints as
      // "1.5KB". Without any progress report it stays at 0.0.
      kb_sent = progress->position == 0 ? 0 : static_cast<double>(progress->position) / BYTES_PER_KB;
    } else if (const auto* failed = std::get_if<SendingLogsFailed>(&nxt)) {
      core_mailbox.send(LOG_TO_GUI, GuiLog{GuiLogEvent::SENDING_LOGS_ERROR, failed->text});
      core_mailbox.send(LOG_TO_GUI, GuiLog{GuiLogEvent::SENDING_LOGS_ERROR,
                                           "Unable to send logs to server. Please contact " +
                                               build::support_address + " directly"});
      core_mailbox.send(SENT_LOGS_UPDATE, SentLogsData{request_id, nxt});
    } else if (const auto* reference = std::get_if<LogRef>(&nxt)) {
      const std::string text = fmt::format("Thank you. Sent {:.1f}KB to server. Your log reference is '{}'",
                                           kb_sent, reference->text);
      core_mailbox.send(LOG_TO_GUI, GuiLog{GuiLogEvent::SENDING_LOGS_SUCCESS, text});
    } else {
      // An empty report tells the receivers that no more updates follow for this request id.
      core_mailbox.send(SENT_LOGS_UPDATE, SentLogsData{request_id, std::nullopt});
      break;
    }
  }
  preferences_mailbox.send(SENT_LOGS_TO_SERVER, SentLogsToServer{true, std::nullopt});
}

}  // namespace korvalith::core
