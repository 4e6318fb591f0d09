#pragma once

#include <string>

#include "korvalith/client/connection/definitions.hpp"
#include "korvalith/logs/logger.hpp"
#include "korvalith/util/types.hpp"
#include "korvalith/world/account.hpp"
#include "korvalith/world/system_info.hpp"

namespace korvalith::client::connection {

// Body of the "authenticate" message; the keys are written in the order the server reads them.
Json create_authenticate_message(const world::SystemInfo& system_info, const world::Account& account,
                                 const std::string& computer_name, const std::string& world_id,
                                 const std::string& instance_id, const Connected& state,
                                 const std::string& client_session_id, logs::Logger& logger);

}  // namespace korvalith::client::connection
