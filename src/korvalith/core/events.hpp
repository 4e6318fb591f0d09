#pragma once

#include "korvalith/defs/core_events.hpp"

namespace korvalith::core {

using namespace defs::core_events;

}  // namespace korvalith::core
