/*
 * Gives the world's parts independent copies and a comparison by value; the account needs special
 * care because the configuration holds it through a shared pointer.
 */
#include "korvalith/world/world.hpp"

namespace korvalith::world {

Configuration Configuration::clone() const {
  Configuration copy = *this;
  // The plain copy above shares the account object; a null account stays null.
  copy.account = account ? account->clone() : nullptr;
  return copy;
}

bool operator==(const Configuration& a, const Configuration& b) {
  // Two nulls or one shared object match by pointer; null against an account is unequal.
  const bool same_account = (a.account == b.account) || (a.account && b.account && *a.account == *b.account);
  return same_account && a.computer == b.computer && a.world_id == b.world_id &&
         a.printer_settings == b.printer_settings && a.serial_scales == b.serial_scales &&
         a.proxy == b.proxy && a.ssl_verify == b.ssl_verify && a.http_engine == b.http_engine &&
         a.retain_printjobs == b.retain_printjobs && a.scales_settings == b.scales_settings;
}

World World::clone() const { return World{configuration.clone(), state}; }

}  // namespace korvalith::world
