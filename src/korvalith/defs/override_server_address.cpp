#include "korvalith/defs/override_server_address.hpp"

#include "korvalith/world/text_form.hpp"

namespace korvalith::defs {

std::string OverrideServerAddress::to_string() const {
  return "(" + world::text_form::quoted(address) + ", " + world::text_form::number(port) + ")";
}

}  // namespace korvalith::defs
