#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace korvalith::client::transport {

// Whole milliseconds from start to end, rounded up (end: the monotonic clock now).
std::int64_t ms_since(double start, std::optional<double> end = std::nullopt);

// "T-SD 500, T-CONNECT 750, T-AUTH 750": the phases between successive readings, the last one up
// to end (the monotonic clock now); at most four phases. Empty timings throw AssertionError.
std::string format_timings(const std::vector<double>& timings, std::optional<double> end = std::nullopt);

namespace detail {
template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};
template <class T>
concept Dereferenceable = requires(const T& p) {
  *p;
  static_cast<bool>(p);
};
}  // namespace detail

// Whether the state record is a Klass of the attempt connection_id. State may be a std::variant of
// records, a record, or a pointer to a polymorphic record. A record of another type gives false
// without its connection_id being read.
template <class Klass, class State>
bool check_state_connection(const State& state, std::string_view connection_id) {
  if constexpr (detail::is_variant<State>::value) {
    const Klass* record = std::get_if<Klass>(&state);
    return record != nullptr && record->connection_id == connection_id;
  } else if constexpr (std::is_same_v<std::remove_cv_t<State>, Klass>) {
    return state.connection_id == connection_id;
  } else if constexpr (detail::Dereferenceable<State>) {
    if (!state) return false;
    return check_state_connection<Klass>(*state, connection_id);
  } else if constexpr (std::is_polymorphic_v<State> && std::is_polymorphic_v<Klass>) {
    const Klass* record = dynamic_cast<const Klass*>(&state);
    return record != nullptr && record->connection_id == connection_id;
  } else {
    return false;
  }
}

}  // namespace korvalith::client::transport
