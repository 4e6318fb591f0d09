#include "korvalith/main/layers.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "korvalith/util/errors.hpp"
#include "korvalith/util/text.hpp"

namespace korvalith::main {

namespace {

template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

template <class Target, class Value>
constexpr bool accepts() {
  if constexpr (is_variant<Target>::value) {
    return std::is_constructible_v<Target, Value> && []<class... A>(std::variant<A...>*) {
      return (std::is_same_v<A, Value> || ...);
    }(static_cast<Target*>(nullptr));
  } else {
    return std::is_same_v<Target, Value>;
  }
}

std::string text_of(bool v) { return bool_text(v); }
std::string text_of(std::int64_t v) { return std::to_string(v); }
std::string text_of(const std::string& v) { return v; }
std::string text_of(const world::Proxy& v) { return v.str_redacted(); }
std::string text_of(const world::OverrideServerAddress& v) {
  return fmt::format("({}, {})", text_or_none(v.address), v.port ? std::to_string(*v.port) : NONE_TEXT);
}
template <class V>
std::string text_of(const util::OrderedMap<V>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    if constexpr (std::is_same_v<V, std::string>)
      out += fmt::format("'{}': '{}'", key, value);
    else
      out += fmt::format("'{}': {}", key, value);
  }
  return out + "}";
}
template <class... A>
std::string text_of(const std::variant<A...>& v) {
  return std::visit([](const auto& alt) { return text_of(alt); }, v);
}

bool is_secret_text(const std::string& field) { return field == "password" || field == "client_key"; }

// The text a debug line shows for a field's value: secrets become one '*' per character and a
// proxy shows without its password.
template <class T>
std::string shown(const std::string& field, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (is_secret_text(field)) return std::string(utf8_length(value), '*');
  }
  return text_of(value);
}

}  // namespace

world::RuntimeConfig make_partial_runtime_config(const std::map<std::string, FieldValue>& defaults) {
  world::RuntimeConfig layer;
  layer.for_each_field([&](const char* name, auto& field) {
    auto it = defaults.find(name);
    if (it == defaults.end()) return;
    using Target = typename std::decay_t<decltype(field)>::value_type;
    std::visit(
        [&](const auto& value) {
          using Value = std::decay_t<decltype(value)>;
          if constexpr (accepts<Target, Value>())
            field = Target(value);
          else
            throw AssertionError(fmt::format("value for runtime config field '{}' has the wrong kind", name));
        },
        it->second);
  });
  return layer;
}

std::pair<world::RuntimeConfig, std::vector<std::string>> combine_runtime_configs(
    const std::vector<Layer>& layers) {
  world::RuntimeConfig combined;
  std::vector<std::string> debug;
  combined.for_each_field([&](const char* field_name, auto& combined_field) {
    using Field = std::decay_t<decltype(combined_field)>;
    const std::string field = field_name;
    std::optional<std::string> last_conf;
    Field last_value;
    for (const Layer& layer : layers) {
      const Field* value = nullptr;
      layer.second.for_each_field([&](const char* name, const auto& f) {
        if constexpr (std::is_same_v<std::decay_t<decltype(f)>, Field>) {
          if (value == nullptr && field == name) value = &f;
        }
      });
      if (value == nullptr || !value->has_value()) continue;
      const std::string conf_name = text_or_none(layer.first);
      if (last_value.has_value()) {
        debug.push_back(fmt::format("Config {}/{} value {} overridden by {}/{} to {}",
                                    text_or_none(last_conf), field, shown(field, *last_value), conf_name,
                                    field, shown(field, **value)));
      } else {
        debug.push_back(fmt::format("Config {}/{} value {}", conf_name, field, shown(field, **value)));
      }
      last_conf = layer.first;
      last_value = *value;
    }
    combined_field = last_value;
  });
  return {combined, debug};
}

}  // namespace korvalith::main
