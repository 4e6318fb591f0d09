#include "korvalith/util/clocks.hpp"

#include <time.h>

namespace korvalith {

namespace {
double read(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
}  // namespace

double monotonic() { return read(CLOCK_MONOTONIC); }

double perf_counter() { return read(CLOCK_MONOTONIC_RAW); }

}  // namespace korvalith
