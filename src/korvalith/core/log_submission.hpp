#pragma once

#include <memory>
#include <string>

#include "korvalith/actors/channel.hpp"
#include "korvalith/log_sender/reports.hpp"

namespace korvalith::core {

// Body of the thread that relays one log upload: reads the sender's reports until the end
// value, posts user-interface lines and updates to the core agent's mailbox, then tells the
// preferences window (true, none).
void handle_log_submission(std::shared_ptr<log_sender::ReportQueue> queue, std::string request_id,
                           actors::Channel preferences_mailbox, actors::Mailbox core_mailbox);

// Bytes per kilobyte in the upload text.
inline constexpr double BYTES_PER_KB = 1024.0;

}  // namespace korvalith::core
