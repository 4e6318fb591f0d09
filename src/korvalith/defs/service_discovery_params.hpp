#pragma once

#include "korvalith/world/ordered_map.hpp"

namespace korvalith::defs {

// The extra query parameters of the discovery URL, in order.
struct ServiceDiscoveryParams : world::OrderedMap<std::string> {
  using world::OrderedMap<std::string>::OrderedMap;
};

}  // namespace korvalith::defs
