#pragma once

#include "korvalith/util/ordered_map.hpp"

namespace korvalith::defs {

// The extra query parameters of the discovery URL, in order.
struct ServiceDiscoveryParams : util::OrderedMap<std::string> {
  using util::OrderedMap<std::string>::OrderedMap;
};

}  // namespace korvalith::defs
