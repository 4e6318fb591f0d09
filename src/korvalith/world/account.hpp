#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvalith::world {

// The e-mail an account carries while it logs in with a client key only; the hand-shake
// replaces it with "Id {account id}".
extern const std::string AUTH_WITH_CLIENT_KEY_EMAIL;

// A consistent copy of the three account fields, read under one lock.
struct AccountData {
  std::optional<std::string> email;
  std::optional<std::string> client_key;
  std::optional<std::int64_t> computer_id;

  friend bool operator==(const AccountData&, const AccountData&) = default;
};

// The account is one object shared by the agents (the world's configuration, the client and
// the core hold the same pointer) and is changed in place, so a mutex guards every field:
// one agent may read while another writes.
class Account {
 public:
  Account() = default;
  Account(std::optional<std::string> email, std::optional<std::string> client_key,
          std::optional<std::int64_t> computer_id);
  explicit Account(AccountData data);
  Account(const Account& other);
  Account& operator=(const Account& other);

  std::optional<std::string> email() const;
  std::optional<std::string> client_key() const;
  std::optional<std::int64_t> computer_id() const;
  AccountData data() const;

  void set_email(std::optional<std::string> email);
  void set_client_key(std::optional<std::string> client_key);
  void set_computer_id(std::optional<std::int64_t> computer_id);
  void set_data(AccountData data);

  // An independent copy.
  std::shared_ptr<Account> clone() const;

  // Log form; the client key shows as one asterisk per character.
  std::string to_string() const;

  friend bool operator==(const Account& a, const Account& b) { return a.data() == b.data(); }

 private:
  mutable std::mutex mutex_;
  AccountData data_;
};

}  // namespace korvalith::world
