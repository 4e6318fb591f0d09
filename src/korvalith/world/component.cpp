#include "korvalith/world/component.hpp"

namespace korvalith::world {

const char* name(Component component) {
  switch (component) {
    case Component::Account: return "Account";
    case Component::Configuration: return "Configuration";
    case Component::PrinterSettings: return "PrinterSettings";
    case Component::PrinterStatus: return "PrinterStatus";
    case Component::Proxy: return "Proxy";
    case Component::SerialScales: return "SerialScales";
    case Component::ScalesSettings: return "ScalesSettings";
    case Component::Connection: return "Connection";
  }
  return "?";
}

}  // namespace korvalith::world
