#pragma once

namespace korvalith::world {

// Which part of the world changed, in a world-change publication.
enum class Component {
  Account,
  Configuration,
  PrinterSettings,
  PrinterStatus,
  Proxy,
  SerialScales,
  ScalesSettings,
  Connection,
};

// The tag's name, e.g. "PrinterSettings".
const char* name(Component component);

}  // namespace korvalith::world
