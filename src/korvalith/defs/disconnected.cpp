#include "korvalith/defs/disconnected.hpp"

#include "korvalith/world/text_form.hpp"

namespace korvalith::defs {

std::string Disconnected::to_string() const {
  return "Disconnected(reason=" + world::text_form::quoted(reason) + ")";
}

}  // namespace korvalith::defs
