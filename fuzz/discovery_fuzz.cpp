// The service-discovery reply decoder. Input: the HTTP status in decimal on the first line, then
// the body, e.g. "200\n{\"client\":[\"host\",443,1]}".
#include <string>

#include "fuzz_support.hpp"
#include "korvalith/client/connection/service_discovery.hpp"

using korvalith::client::connection::decode_service_discovery;
using korvalith::client::connection::ServiceDiscoveryFail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto logger = korvalith::fuzz::quiet_logger();
  const std::string_view input = korvalith::fuzz::as_text(data, size);
  const std::size_t newline = input.find('\n');
  // At most 12 digits pass, so the largest status, 999999999999, fits a 64-bit long and the sum
  // below cannot overflow.
  if (newline == std::string_view::npos || newline > 12) return 0;
  long status = 0;
  for (char c : input.substr(0, newline)) {
    // A sign, a space or a carriage return drops the input; an empty first line passes and leaves
    // status at 0.
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  const std::string body(input.substr(newline + 1));
  try {
    auto reply = decode_service_discovery("fuzz", body, status, logger);
    // Getting here means the decoder accepted the reply, which is right only for status 200 with
    // an interval of at least 1 and a timeout of at least 5.
    if (status != 200 || reply.heartbeat.interval < 1 || reply.heartbeat.timeout < 5)
      korvalith::fuzz::broken("discovery", "accepted a reply it must refuse");
    (void)reply.to_string();
  } catch (const ServiceDiscoveryFail&) {
  } catch (const std::exception& error) {
    korvalith::fuzz::undocumented("discovery", error);
  }
  return 0;
}
