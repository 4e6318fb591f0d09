#include "korvalith/client/transport/definitions.hpp"

#include <fmt/format.h>

#include "korvalith/world/text_form.hpp"

namespace korvalith::client::transport {

std::string SocketError::to_string() const {
  using world::text_form::quoted;
  return fmt::format("SocketError(reason={}, source={}, connection_id={}, retry_interval={})", quoted(reason),
                     quoted(source), quoted(connection_id), retry_interval);
}

}  // namespace korvalith::client::transport
