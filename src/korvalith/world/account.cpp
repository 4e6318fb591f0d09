#include "korvalith/world/account.hpp"

#include "korvalith/util/text.hpp"
#include "korvalith/world/text_form.hpp"

namespace korvalith::world {

const std::string AUTH_WITH_CLIENT_KEY_EMAIL = "AUTH_WITH_CLIENT_KEY";

Account::Account(std::optional<std::string> email, std::optional<std::string> client_key,
                 std::optional<std::int64_t> computer_id)
    : data_{std::move(email), std::move(client_key), computer_id} {}

Account::Account(AccountData data) : data_(std::move(data)) {}

Account::Account(const Account& other) : data_(other.data()) {}

Account& Account::operator=(const Account& other) {
  if (this != &other) set_data(other.data());
  return *this;
}

std::optional<std::string> Account::email() const {
  std::lock_guard lock(mutex_);
  return data_.email;
}

std::optional<std::string> Account::client_key() const {
  std::lock_guard lock(mutex_);
  return data_.client_key;
}

std::optional<std::int64_t> Account::computer_id() const {
  std::lock_guard lock(mutex_);
  return data_.computer_id;
}

AccountData Account::data() const {
  std::lock_guard lock(mutex_);
  return data_;
}

void Account::set_email(std::optional<std::string> email) {
  std::lock_guard lock(mutex_);
  data_.email = std::move(email);
}

void Account::set_client_key(std::optional<std::string> client_key) {
  std::lock_guard lock(mutex_);
  data_.client_key = std::move(client_key);
}

void Account::set_computer_id(std::optional<std::int64_t> computer_id) {
  std::lock_guard lock(mutex_);
  data_.computer_id = computer_id;
}

void Account::set_data(AccountData data) {
  std::lock_guard lock(mutex_);
  data_ = std::move(data);
}

std::shared_ptr<Account> Account::clone() const { return std::make_shared<Account>(data()); }

std::string Account::to_string() const {
  const AccountData d = data();
  std::string key = NONE_TEXT;
  if (d.client_key)
    key = text_form::quoted(std::string(utf8_length(*d.client_key), '*'));  // one per character
  return "Account(email=" + text_form::quoted(d.email) + ", client_key=" + key +
         ", computer_id=" + text_form::number(d.computer_id) + ")";
}

}  // namespace korvalith::world
