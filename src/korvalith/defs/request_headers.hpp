#pragma once

#include "korvalith/world/ordered_map.hpp"

namespace korvalith::defs {

// The headers of the discovery request, in order.
struct RequestHeaders : world::OrderedMap<std::string> {
  using world::OrderedMap<std::string>::OrderedMap;
};

}  // namespace korvalith::defs
