#include "korvalith/client/transport/timing.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "korvalith/util/clocks.hpp"
#include "korvalith/util/errors.hpp"

namespace korvalith::client::transport {

std::int64_t ms_since(double start, std::optional<double> end) {
  double stop = end ? *end : monotonic();
  return static_cast<std::int64_t>(std::ceil(1000.0 * (stop - start)));
}

std::string format_timings(const std::vector<double>& timings, std::optional<double> end) {
  if (timings.empty()) throw AssertionError("format_timings needs at least one reading");
  static constexpr std::array<const char*, 4> LABELS = {"T-SD", "T-CONNECT", "T-AUTH", "T-HANDSHAKED"};
  double stop = end ? *end : monotonic();
  std::string text;
  std::size_t phases = std::min(timings.size(), LABELS.size());
  for (std::size_t i = 0; i < phases; ++i) {
    double interval_end = i + 1 < timings.size() ? timings[i + 1] : stop;
    if (i > 0) text += ", ";
    text += fmt::format("{} {}", LABELS[i], ms_since(timings[i], interval_end));
  }
  return text;
}

}  // namespace korvalith::client::transport
