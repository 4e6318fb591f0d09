#include "korvalith/world/system_info.hpp"

namespace korvalith::world {

namespace {

template <class T>
Json value_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json system_info_to_ast(const SystemInfo& s) {
  Json body = Json::object();
  body["hostname"] = value_or_null(s.hostname);
  body["username"] = value_or_null(s.username);
  body["system"] = value_or_null(s.system);
  body["system_version"] = value_or_null(s.system_version);
  body["platform"] = value_or_null(s.platform);
  body["machine"] = value_or_null(s.machine);
  body["python_implementation"] = value_or_null(s.python_implementation);
  body["python_version"] = value_or_null(s.python_version);
  body["platform_architecture"] = value_or_null(s.platform_architecture);
  body["client_started"] = s.client_started;
  body["pid"] = s.pid;
  return body;
}

}  // namespace korvalith::world
