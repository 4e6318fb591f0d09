#pragma once

namespace korvalith {

// Seconds on the monotonic clock (never goes back; arbitrary origin).
double monotonic();

// Seconds on the high-resolution performance counter (arbitrary origin).
double perf_counter();

}  // namespace korvalith
