#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "korvalith/util/errors.hpp"
#include "korvalith/world/world.hpp"

struct sqlite3;

namespace korvalith::world {

// The world could not be stored or read; the text says why (never a stored value).
class WorldStoreError : public Error {
 public:
  using Error::Error;
};

// The persistent part of the world in one SQLite file: one row of JSON per component
// (account, configuration, printer settings, proxy, serial scales, scales settings). Every
// set() is one transaction, so a crash or a failure leaves the previous content whole. The
// file holds the client key: it is made 0600, its folder 0700 when the store creates it.
// The database opens at first use, so a folder that is not writable fails set(), not the
// construction; the next call tries again.
class WorldStore {
 public:
  explicit WorldStore(std::filesystem::path file);
  ~WorldStore();
  WorldStore(const WorldStore&) = delete;
  WorldStore& operator=(const WorldStore&) = delete;

  // Stores the persistent components of `world`. Throws WorldStoreError; when only some
  // components cannot be written, the others are stored before it throws.
  void set(const World& world);

  // Puts the stored components into `world`; what was never stored keeps its value. The
  // account is updated in place, so whoever holds it sees the stored fields. Throws
  // WorldStoreError when the file cannot be read or a row is not what was stored.
  void load(World& world);

  const std::filesystem::path& file() const noexcept { return file_; }

 private:
  void open();

  std::filesystem::path file_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace korvalith::world
