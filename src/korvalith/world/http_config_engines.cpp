#include "korvalith/world/http_config.hpp"

// Placeholder bodies: the connection side replaces this file with the engines' real options.
namespace korvalith::world {

Json HttpConfig::requests() const { return Json::object(); }

Json HttpConfig::pycurl() const { return Json::object(); }

}  // namespace korvalith::world
