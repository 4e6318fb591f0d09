#pragma once

namespace korvalith::weighingscales {

// Event of the scales-enabled setting; its payload is the flag.
inline constexpr const char* SCALES_ENABLED = "scales_enabled";

}  // namespace korvalith::weighingscales
