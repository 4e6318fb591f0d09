#pragma once

#include "korvalith/util/ordered_map.hpp"

namespace korvalith::defs {

// The headers of the discovery request, in order.
struct RequestHeaders : util::OrderedMap<std::string> {
  using util::OrderedMap<std::string>::OrderedMap;
};

}  // namespace korvalith::defs
