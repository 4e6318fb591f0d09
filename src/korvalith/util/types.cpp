#include "korvalith/util/types.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace korvalith {

std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  std::string text = status == 0 && name ? std::string(name.get()) : std::string(type.name());
  // Spell the standard text type as people write it.
  static const std::string LONG_STRING =
      "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
  for (auto at = text.find(LONG_STRING); at != std::string::npos; at = text.find(LONG_STRING, at))
    text.replace(at, LONG_STRING.size(), "std::string");
  return text;
}

std::string exception_type_name(const std::exception& error) {
  std::string full = type_name(typeid(error));
  // Show the class, not its namespaces: "SocketClosedError", "TimeoutError". Only the outer
  // name loses them: the "::" inside template arguments must not cut the text.
  auto colon = full.rfind("::", full.find('<'));
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& error) {
    return exception_type_name(error) + ": " + error.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace korvalith
