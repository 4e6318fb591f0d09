#pragma once

#include <string>
#include <string_view>

namespace korvalith::net {

std::string base64_encode(std::string_view bytes);
// "Basic " + base64("user:password"), for Authorization and Proxy-Authorization.
std::string basic_authorization(const std::string& user, const std::string& password);

}  // namespace korvalith::net
