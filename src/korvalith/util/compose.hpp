#pragma once

#include <cstddef>
#include <functional>
#include <tuple>
#include <utility>

namespace korvalith {

namespace detail {
template <std::size_t I, class Parts>
decltype(auto) compose_run(Parts& parts) {
  if constexpr (I + 1 == std::tuple_size_v<Parts>) {
    return std::apply([](auto& g, auto&... args) -> decltype(auto) { return std::invoke(g, args...); },
                      std::get<I>(parts));
  } else {
    return std::invoke(std::get<I>(parts), compose_run<I + 1>(parts));
  }
}
}  // namespace detail

// compose(f1, ..., fn, std::tuple(g, args...)) gives a function of no arguments that calls
// g(args...) first and then applies fn, ..., f1 in turn to the previous result:
// f1(...fn(g(args...))). Parts are copied; pass std::ref() for a stateful callable used twice.
template <class... Parts>
auto compose(Parts... parts) {
  static_assert(sizeof...(Parts) >= 1, "compose needs at least the innermost call");
  return [parts = std::make_tuple(std::move(parts)...)]() mutable -> decltype(auto) {
    return detail::compose_run<0>(parts);
  };
}

}  // namespace korvalith
