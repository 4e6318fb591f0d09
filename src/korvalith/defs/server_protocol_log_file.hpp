#pragma once

#include <string>

namespace korvalith::defs {

// The protocol log file's name; empty when no protocol log is written.
struct ServerProtocolLogFile {
  std::string path;

  friend bool operator==(const ServerProtocolLogFile&, const ServerProtocolLogFile&) = default;
};

}  // namespace korvalith::defs
