/*
 * Keeps the world's persistent configuration as JSON texts in one SQLite table, keyed by component
 * name. Small helpers turn a part into JSON and read it back, so the keys and shapes on both sides
 * must change together. set() builds its texts before it takes the mutex, then writes them in one
 * transaction. load() copies the rows out under the mutex, decodes them into a clone and moves
 * that into the caller's world at the end. Both reach the database through open(), which relies on
 * the mutex being held already.
 */
#include "korvalith/world/world_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace korvalith::world {

namespace fs = std::filesystem;

namespace {

// Component rows, in the order they are written.
constexpr const char* ACCOUNT = "account";
// These names are the keys in the table: after a rename, load() would pass over the row stored
// under the old name.
constexpr const char* CONFIGURATION = "configuration";
constexpr const char* PRINTER_SETTINGS = "printer_settings";
constexpr const char* PROXY = "proxy";
constexpr const char* SERIAL_SCALES = "serial_scales";
constexpr const char* SCALES_SETTINGS = "scales_settings";

template <class T>
Json optional_json(const std::optional<T>& value) {
  // An unset value is written as null instead of being left out, because the readers use at(),
  // which throws on a missing key.
  return value ? Json(*value) : Json(nullptr);
}

template <class T>
std::optional<T> json_optional(const Json& value) {
  // Null is the one way to say unset; a value of another type makes get() throw, and load() then
  // reports the row as damaged.
  if (value.is_null()) return std::nullopt;
  return value.get<T>();
}

Json account_json(const Account& account) {
  const AccountData data = account.data();
  return Json{{"email", optional_json(data.email)},
              {"client_key", optional_json(data.client_key)},
              {"computer_id", optional_json(data.computer_id)}};
}

AccountData account_data(const Json& row) {
  return AccountData{json_optional<std::string>(row.at("email")),
                     json_optional<std::string>(row.at("client_key")),
                     json_optional<std::int64_t>(row.at("computer_id"))};
}

// The configuration's own fields; its parts have rows of their own.
Json configuration_json(const Configuration& configuration) {
  return Json{{"computer", Json{{"name", configuration.computer.name}}},
              {"world_id", configuration.world_id},
              {"ssl_verify", configuration.ssl_verify},
              {"http_engine", configuration.http_engine},
              {"retain_printjobs", configuration.retain_printjobs}};
}

// Assigns field by field, so a throw halfway leaves the target partly changed. load() passes its
// clone, which is dropped in that case.
void apply_configuration(const Json& row, Configuration& configuration) {
  configuration.computer.name = row.at("computer").at("name").get<std::string>();
  configuration.world_id = row.at("world_id").get<std::string>();
  configuration.ssl_verify = row.at("ssl_verify").get<bool>();
  configuration.http_engine = row.at("http_engine").get<std::string>();
  configuration.retain_printjobs = row.at("retain_printjobs").get<bool>();
}

Json proxy_json(const std::optional<Proxy>& proxy) {
  if (!proxy) return nullptr;
  Json auth = nullptr;
  // Stored as an array of two texts, first then second; proxy_value() reads them back by position.
  if (proxy->auth) auth = Json::array({proxy->auth->first, proxy->auth->second});
  return Json{{"type", proxy->type}, {"host", proxy->host}, {"port", proxy->port}, {"auth", auth}};
}

std::optional<Proxy> proxy_value(const Json& row) {
  if (row.is_null()) return std::nullopt;
  Proxy proxy;
  proxy.type = row.at("type").get<std::string>();
  proxy.host = row.at("host").get<std::string>();
  // The port is text on both sides: "8080" is read, while the JSON number 8080 makes get() throw.
  proxy.port = row.at("port").get<std::string>();
  const Json& auth = row.at("auth");
  if (!auth.is_null())
    proxy.auth = std::make_pair(auth.at(0).get<std::string>(), auth.at(1).get<std::string>());
  return proxy;
}

Json scales_settings_json(const ScalesSettings& settings) {
  // A device is a JSON value of its own and cannot be the key of a JSON object, so the map is
  // written as an array of [device, name] pairs.
  Json names = Json::array();
  for (const auto& [device, name] : settings.device_names) names.push_back(Json::array({device, name}));
  Json whitelist = Json::array();
  for (const auto& device : settings.whitelist) whitelist.push_back(device);
  return Json{{"enabled", settings.enabled}, {"device_names", names}, {"whitelist", whitelist}};
}

ScalesSettings scales_settings_value(const Json& row) {
  ScalesSettings settings;
  settings.enabled = row.at("enabled").get<bool>();
  // If a device appears twice, the later name wins; a repeated device in the whitelist is kept
  // once.
  for (const auto& pair : row.at("device_names"))
    settings.device_names[pair.at(0)] = pair.at(1).get<std::string>();
  for (const auto& device : row.at("whitelist")) settings.whitelist.insert(device);
  return settings;
}

// Without a handle there is no message to ask for, so the general text for the code is used.
std::string sqlite_error(sqlite3* db, int rc) {
  return db ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc));
}

// Finalizes the statement on every way out of its scope, a throw included. Finalizing null does
// nothing, so a failed prepare needs no extra care.
struct Statement {
  sqlite3_stmt* statement = nullptr;
  ~Statement() { sqlite3_finalize(statement); }
};

}  // namespace

WorldStore::WorldStore(fs::path file) : file_(std::move(file)) {}

// Closing null does nothing, so a store that was never used needs no check.
WorldStore::~WorldStore() { sqlite3_close(db_); }

// Call with mutex_ held. db_ is assigned after the last step, so a failure on the way leaves it
// null and the next call starts again from the top.
void WorldStore::open() {
  if (db_) return;
  const std::string where = "World store " + file_.string();

  // A bare file name has an empty parent path, which stat() would reject; it stands for the
  // current folder.
  const fs::path folder = file_.parent_path().empty() ? fs::path(".") : file_.parent_path();
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    // A missing folder is the one case that is repaired, and just its last level: mkdir() fails
    // when the parent is missing too.
    if (errno != ENOENT) throw WorldStoreError(where + ": " + std::strerror(errno));
    if (::mkdir(folder.c_str(), 0700) != 0)
      throw WorldStoreError(where + ": cannot create folder: " + std::strerror(errno));
  } else if (!S_ISDIR(info.st_mode)) {
    throw WorldStoreError(where + ": " + folder.string() + " is not a folder");
  }

  // Made by hand first so it is 0600 from its first byte; SQLite gives its journal the
  // same mode.
  const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw WorldStoreError(where + ": " + std::strerror(errno));
  // The mode passed to open() counts only when the file is created, so a file that was there
  // already is brought to 0600 here.
  const int chmod_rc = ::fchmod(fd, 0600);
  // close() may overwrite errno, so it is saved before.
  const int chmod_errno = errno;
  ::close(fd);
  if (chmod_rc != 0) throw WorldStoreError(where + ": " + std::strerror(chmod_errno));

  sqlite3* db = nullptr;
  // The file exists by now, so no create flag is needed; SQLite takes an empty file as a new
  // database.
  int rc = sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    // The text belongs to the handle, so it is copied before the close. A failed open can still
    // return a handle that has to be closed.
    const std::string cause = sqlite_error(db, rc);
    sqlite3_close(db);
    throw WorldStoreError(where + ": " + cause);
  }
  // A lock held by another connection is waited for up to 5 seconds before a statement fails as
  // busy.
  sqlite3_busy_timeout(db, 5000);
  const char* setup =
      "PRAGMA journal_mode=DELETE;"
      "PRAGMA synchronous=FULL;"
      "CREATE TABLE IF NOT EXISTS component (name TEXT PRIMARY KEY, value TEXT NOT NULL);";
  // The script runs at each opening; IF NOT EXISTS keeps the rows of a file that was set up
  // earlier.
  rc = sqlite3_exec(db, setup, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    const std::string cause = sqlite_error(db, rc);
    sqlite3_close(db);
    throw WorldStoreError(where + ": " + cause);
  }
  db_ = db;
}

void WorldStore::set(const World& world) {
  const Configuration& configuration = world.configuration;
  const std::vector<std::pair<const char*, Json>> rows = {
      {ACCOUNT, account_json(*configuration.account)},
      {CONFIGURATION, configuration_json(configuration)},
      {PRINTER_SETTINGS, configuration.printer_settings},
      {PROXY, proxy_json(configuration.proxy)},
      {SERIAL_SCALES, Json{{"devices", configuration.serial_scales.devices}}},
      {SCALES_SETTINGS, scales_settings_json(configuration.scales_settings)},
  };
  // A component that cannot be written (a text that is not UTF-8) keeps its stored row; the
  // others are still written, and the failure is reported once they are.
  std::vector<std::pair<const char*, std::string>> texts;
  std::string unwritten;
  texts.reserve(rows.size());
  for (const auto& [name, value] : rows) {
    try {
      texts.emplace_back(name, value.dump());
    } catch (const Json::exception& error) {
      // The number only: the library's text could quote the client key.
      if (!unwritten.empty()) unwritten += ", ";
      // Two failing components read as "account (JSON error 316), proxy (JSON error 316)", where
      // 316 is the library's number for invalid UTF-8.
      unwritten += std::string(name) + " (JSON error " + std::to_string(error.id) + ")";
    }
  }

  std::lock_guard lock(mutex_);
  open();
  const std::string where = "World store " + file_.string();
  // The message is fetched before the rollback, because that call would replace it.
  auto fail = [&](const std::string& step) {
    const std::string cause = sqlite3_errmsg(db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw WorldStoreError(where + ": " + step + ": " + cause);
  };

  // IMMEDIATE takes the write lock now, so a competing writer is met here and not halfway through
  // the rows. No transaction is open when it fails, hence no rollback.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw WorldStoreError(where + ": begin: " + sqlite3_errmsg(db_));
  }
  {
    // The inner scope finalizes the statement before COMMIT runs.
    Statement insert;
    if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO component (name, value) VALUES (?1, ?2)", -1,
                           &insert.statement, nullptr) != SQLITE_OK) {
      fail("prepare");
    }
    for (const auto& [name, text] : texts) {
      // A statement that has been stepped must be reset before it accepts new values; on the first
      // round this has no effect.
      sqlite3_reset(insert.statement);
      sqlite3_bind_text(insert.statement, 1, name, -1, SQLITE_STATIC);
      // SQLITE_STATIC makes SQLite keep the pointer without copying. The strings in texts stay
      // unchanged until the statement is gone.
      sqlite3_bind_text(insert.statement, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      if (sqlite3_step(insert.statement) != SQLITE_DONE) fail(std::string("write ") + name);
    }
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("commit");
  // Comes after COMMIT, so the components that could be written are already stored when this
  // throws.
  if (!unwritten.empty()) throw WorldStoreError(where + ": not stored, previous content kept: " + unwritten);
}

void WorldStore::load(World& world) {
  std::lock_guard lock(mutex_);
  open();
  const std::string where = "World store " + file_.string();

  // Rows are copied out and the statement is finalized before decoding, so a damaged row is met
  // with no read in progress. Their order does not matter, as each is applied by its name.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    Statement select;
    if (sqlite3_prepare_v2(db_, "SELECT name, value FROM component", -1, &select.statement, nullptr) !=
        SQLITE_OK) {
      throw WorldStoreError(where + ": read: " + sqlite3_errmsg(db_));
    }
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(select.statement)) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(select.statement, 0));
      const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(select.statement, 1));
      // The column pointers are valid only until the next step, so the texts are copied. A null
      // pointer must not reach the std::string constructor.
      rows.emplace_back(name ? name : "", value ? value : "");
    }
    // The loop also ends on an error; only SQLITE_DONE tells that the last row was read.
    if (rc != SQLITE_DONE) throw WorldStoreError(where + ": read: " + sqlite3_errmsg(db_));
  }

  // Applied to a copy first, so a bad row changes nothing.
  Configuration loaded = world.configuration.clone();
  // Kept aside until all rows are decoded, because the account is shared and a change to it would
  // be seen at once.
  std::optional<AccountData> account;
  for (const auto& [name, text] : rows) {
    try {
      const Json value = Json::parse(text);
      // A name that matches none of the components is ignored, though its text must still parse.
      if (name == ACCOUNT) {
        account = account_data(value);
      } else if (name == CONFIGURATION) {
        apply_configuration(value, loaded);
      } else if (name == PRINTER_SETTINGS) {
        loaded.printer_settings = value;
      } else if (name == PROXY) {
        loaded.proxy = proxy_value(value);
      } else if (name == SERIAL_SCALES) {
        loaded.serial_scales.devices = value.at("devices");
      } else if (name == SCALES_SETTINGS) {
        loaded.scales_settings = scales_settings_value(value);
      }
    } catch (const Json::exception& error) {
      // Only the error's number: the library's text may quote stored bytes (the client key).
      throw WorldStoreError(where + ": row " + name + " is damaged (JSON error " + std::to_string(error.id) +
                            ")");
    }
  }
  // The clone carries an account of its own. Putting the held object back keeps its other holders
  // connected to this world.
  std::shared_ptr<Account> held = world.configuration.account;
  if (!held) held = std::make_shared<Account>();
  loaded.account = held;
  world.configuration = std::move(loaded);
  // Without a stored account row the held account keeps its fields.
  if (account) held->set_data(*account);
}

}  // namespace korvalith::world
