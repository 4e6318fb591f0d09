#pragma once

#include <functional>
#include <memory>
#include <string>

#include "korvalith/util/errors.hpp"
#include "korvalith/world/account.hpp"
#include "korvalith/world/http_config.hpp"

namespace korvalith::app {

// A step that failed; gui_msg is the text for the user.
class ProgressFailed : public Error {
 public:
  explicit ProgressFailed(const std::string& gui_msg) : Error(gui_msg), gui_msg(gui_msg) {}
  std::string gui_msg;
};

// The check was given up because `interrupted` turned true (SIGINT during start-up).
class CheckInterrupted : public Error {
 public:
  using Error::Error;
};

struct Credentials {
  std::string email;
  std::string password;
};

// Trades an e-mail and password for the account's client key: GET {base}/client/key with HTTP
// Basic authentication, through libcurl with the HTTP configuration's proxy and certificate
// settings.
class CredentialsChecker {
 public:
  explicit CredentialsChecker(std::string base_url, double timeout = 20.0);

  // The account (e-mail and client key). Throws ProgressFailed: "Invalid e-mail or password"
  // for a refusal, otherwise the cause. While the request waits, `interrupted` is asked a few
  // times a second; once it gives true the request is given up with CheckInterrupted.
  std::shared_ptr<world::Account> run(const Credentials& credentials, const world::HttpConfig& http_config,
                                      const std::function<bool()>& interrupted = {}) const;

 private:
  std::string base_url_;
  double timeout_;
};

}  // namespace korvalith::app
