#include "korvalith/world/runtime_config.hpp"

namespace korvalith::world {

const std::array<const char*, RuntimeConfig::field_count> RuntimeConfig::field_names = [] {
  std::array<const char*, field_count> names{};
  std::size_t i = 0;
  RuntimeConfig{}.for_each_field([&](const char* name, const auto&) { names[i++] = name; });
  return names;
}();

}  // namespace korvalith::world
