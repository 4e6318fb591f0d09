#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace korvalith::logs {

// One argument of a printf-style log format, as Python's "%" operator sees it: "%s" takes any
// value (True/False for booleans, None for an empty optional, the message of an exception, the
// to_string() of a record), "%d" any number.
struct NoneArg {};
using FormatArg = std::variant<NoneArg, bool, std::int64_t, std::uint64_t, double, std::string>;

template <class T>
FormatArg to_format_arg(const T& value);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
concept HasToString = requires(const T& v) {
  { v.to_string() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasFreeToString = requires(const T& v) {
  { to_string(v) } -> std::convertible_to<std::string>;
};
}  // namespace detail

template <class T>
FormatArg to_format_arg(const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, FormatArg>) {
    return value;
  } else if constexpr (std::is_same_v<V, bool>) {
    return value;
  } else if constexpr (std::is_same_v<V, char>) {
    return std::string(1, value);
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_integral_v<V>) {
    return static_cast<std::uint64_t>(value);
  } else if constexpr (std::is_floating_point_v<V>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_enum_v<V>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<V, std::filesystem::path>) {
    return value.string();
  } else if constexpr (std::is_same_v<V, std::nullopt_t> || std::is_same_v<V, std::nullptr_t>) {
    return NoneArg{};
  } else if constexpr (detail::is_optional<V>::value) {
    if (!value) return NoneArg{};
    return to_format_arg(*value);
  } else if constexpr (std::is_same_v<V, nlohmann::json> || std::is_same_v<V, nlohmann::ordered_json>) {
    return value.dump();
  } else if constexpr (std::is_base_of_v<std::exception, V>) {
    return std::string(value.what());
  } else if constexpr (detail::HasToString<V>) {
    return std::string(value.to_string());
  } else if constexpr (detail::HasFreeToString<V>) {
    return std::string(to_string(value));
  } else if constexpr (std::is_pointer_v<V>) {
    return fmt::format("{}", static_cast<const void*>(value));
  } else {
    return fmt::format("{}", value);
  }
}

// Formats like Python's `format % args`. Throws std::runtime_error on a bad format (a width or
// precision above 4096 among them), a number that does not fit the conversion, or when the number
// of arguments does not match.
std::string printf_format(std::string_view format, const std::vector<FormatArg>& args);

template <class... Args>
std::string sprintf(std::string_view format, const Args&... args) {
  return printf_format(format, std::vector<FormatArg>{to_format_arg(args)...});
}

}  // namespace korvalith::logs
