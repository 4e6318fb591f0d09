#pragma once

#include <functional>
#include <memory>

#include "korvalith/inject/injector.hpp"
#include "korvalith/paths/paths.hpp"
#include "korvalith/world/runtime_config.hpp"
#include "korvalith/world/system_info.hpp"
#include "korvalith/world/world.hpp"
#include "korvalith/world/world_store.hpp"

namespace korvalith::app {

inline constexpr const char* WORLD_DB_NAME = "world.db";

// Injection key: a function of no arguments that gives the world.
struct GetWorld {
  std::function<std::shared_ptr<world::World>()> fn;
  std::shared_ptr<world::World> operator()() const { return fn(); }
};

// The world stored in `store` with the runtime configuration put over it: account, computer
// name, proxy, HTTP engine, print-job retention and scales. Nothing is stored here: the first
// save waits for the start-up mutex (KorvalithBootstrap::run), so a refused start changes no file.
// Certificate checking is not put into the world: a run without it never outlives the run.
std::shared_ptr<world::World> load_world(const world::RuntimeConfig& config, world::WorldStore& store,
                                         const world::SystemInfo& system_info);
// Puts the runtime configuration's settings over a world.
void apply_runtime_config(world::World& world, const world::RuntimeConfig& config,
                          const world::SystemInfo& system_info);
// Stores the world; a failure is logged, the run goes on with the world in memory.
void store_world(world::WorldStore& store, const world::World& world);

// The first container: the world and the store of the settings folder it comes from.
class PrimaryBindingSpec {
 public:
  PrimaryBindingSpec(world::RuntimeConfig config, paths::Paths paths, world::SystemInfo system_info);
  void configure(inject::Binder& binder);

 private:
  world::RuntimeConfig config_;
  paths::Paths paths_;
  world::SystemInfo system_info_;
};

// The second container: everything the start-up, the bootstrap and the agents take. The world
// and its store are those of the first container.
class SecondaryBindingSpec {
 public:
  SecondaryBindingSpec(world::RuntimeConfig config, paths::Paths paths, world::SystemInfo system_info,
                       std::shared_ptr<world::World> world, std::shared_ptr<world::WorldStore> world_store);
  void configure(inject::Binder& binder);

 private:
  world::RuntimeConfig config_;
  paths::Paths paths_;
  world::SystemInfo system_info_;
  std::shared_ptr<world::World> world_;
  std::shared_ptr<world::WorldStore> world_store_;
};

}  // namespace korvalith::app
