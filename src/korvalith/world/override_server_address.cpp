#include "korvalith/world/override_server_address.hpp"

#include "korvalith/world/text_form.hpp"

namespace korvalith::world {

std::string OverrideServerAddress::to_string() const {
  return "(" + text_form::quoted(address) + ", " + text_form::number(port) + ")";
}

}  // namespace korvalith::world
