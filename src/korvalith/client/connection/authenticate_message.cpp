#include "korvalith/client/connection/authenticate_message.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "korvalith/build/constants.hpp"
#include "korvalith/client/transport/timing.hpp"
#include "korvalith/net/tls_socket.hpp"
#include "korvalith/util/clocks.hpp"
#include "korvalith/util/text.hpp"

namespace korvalith::client::connection {

namespace {

std::string platform_hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0) throw OsError(errno, "gethostname failed");
  name[HOST_NAME_MAX] = '\0';
  // The host name is bytes to the system; the message must be UTF-8 to be framed.
  return to_valid_utf8(name);
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Json create_authenticate_message(const world::SystemInfo& system_info, const world::Account& account,
                                 const std::string& computer_name, const std::string& world_id,
                                 const std::string& instance_id, const Connected& state,
                                 const std::string& client_session_id, logs::Logger& logger) {
  const double start = monotonic();
  std::vector<double> timings;
  Json hostname;
  try {
    hostname = platform_hostname();
  } catch (const std::exception&) {
    hostname = optional_text(system_info.hostname);
  }
  timings.push_back(monotonic());
  std::string laddr;
  try {
    if (!state.socket || state.socket->is_closed()) throw OsError(EBADF, "socket closed");
    laddr = state.socket->local_address().host;
  } catch (const std::exception&) {
    laddr = "127.0.0.1";
  }
  timings.push_back(monotonic());
  const Json username = optional_text(system_info.username);
  std::string shown;
  for (double stamp : timings) {
    if (!shown.empty()) shown += ", ";
    shown += fmt::format("{:d}ms", transport::ms_since(start, stamp));
  }
  logger.debug("time to generate authenticate msg -> [%s]", shown);

  Json message = Json::object();
  message["email"] = optional_text(account.email());
  message["computerName"] = computer_name;
  message["clientKey"] = optional_text(account.client_key());
  message["inet"] = laddr;
  message["worldUuid"] = world_id;
  message["instanceUuid"] = instance_id;
  message["connectionId"] = state.connection_id;
  message["hostname"] = hostname;
  message["username"] = username;
  message["version"] = build::version;
  message["edition"] = build::edition;
  message["clientSessionId"] = client_session_id;
  return message;
}

}  // namespace korvalith::client::connection
