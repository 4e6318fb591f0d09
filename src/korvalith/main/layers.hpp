#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvalith/world/runtime_config.hpp"

namespace korvalith::main {

// A value for one field of a layer built from a mapping.
using FieldValue = std::variant<bool, std::int64_t, std::string, world::Proxy, world::IntMap, world::TextMap,
                                world::OverrideServerAddress>;

// A layer whose only set fields are those named in `defaults`; other names are ignored. A value
// of the wrong kind for its field is an AssertionError.
world::RuntimeConfig make_partial_runtime_config(const std::map<std::string, FieldValue>& defaults);

// A named layer; the name is unset for a configuration file that was not given.
using Layer = std::pair<std::optional<std::string>, world::RuntimeConfig>;

// Merges layers, lowest precedence first: per field the last layer that gives a value wins.
// Returns the merged record and one debug line per decision (secrets masked).
std::pair<world::RuntimeConfig, std::vector<std::string>> combine_runtime_configs(
    const std::vector<Layer>& layers);

}  // namespace korvalith::main
