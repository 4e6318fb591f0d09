#include "korvalith/util/types.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace korvalith {

std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string exception_type_name(const std::exception& error) {
  std::string full = type_name(typeid(error));
  // Show the class, not its namespaces: "SocketClosedError", "TimeoutError".
  auto colon = full.rfind("::");
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

}  // namespace korvalith
