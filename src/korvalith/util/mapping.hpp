#pragma once

#include <array>
#include <functional>
#include <string>

#include "korvalith/util/errors.hpp"
#include "korvalith/util/types.hpp"

namespace korvalith {

// The values of the keys in the order given: `auto [event, payload] = undict(m, "event", "payload");`
// A missing key throws KeyError; a Json that is not an object throws AssertionError.
template <class... Keys>
std::array<Json, sizeof...(Keys)> undict(const Json& mapping, const Keys&... keys) {
  if (!mapping.is_object())
    throw AssertionError(std::string("undict of a JSON ") + mapping.type_name() + ", not an object");
  auto one = [&mapping](const std::string& key) -> Json {
    auto it = mapping.find(key);
    if (it == mapping.end()) throw KeyError(key);
    return *it;
  };
  return {one(std::string(keys))...};
}

// The same without copies: references into `mapping`, which must outlive them.
// `auto [event, payload] = undict_ref(m, "event", "payload"); event.get()`
template <class... Keys>
std::array<std::reference_wrapper<const Json>, sizeof...(Keys)> undict_ref(const Json& mapping,
                                                                           const Keys&... keys) {
  if (!mapping.is_object())
    throw AssertionError(std::string("undict of a JSON ") + mapping.type_name() + ", not an object");
  auto one = [&mapping](const std::string& key) -> std::reference_wrapper<const Json> {
    auto it = mapping.find(key);
    if (it == mapping.end()) throw KeyError(key);
    return std::cref(*it);
  };
  return {one(std::string(keys))...};
}

// The same for a map-like container (std::map, std::unordered_map).
template <class Map, class... Keys>
requires requires(const Map& m) {
  m.find(typename Map::key_type{});
  typename Map::mapped_type;
}
std::array<typename Map::mapped_type, sizeof...(Keys)> undict(const Map& mapping, const Keys&... keys) {
  auto one = [&mapping](const typename Map::key_type& key) -> typename Map::mapped_type {
    auto it = mapping.find(key);
    if (it == mapping.end()) throw KeyError(std::string(key));
    return it->second;
  };
  return {one(typename Map::key_type(keys))...};
}

}  // namespace korvalith
