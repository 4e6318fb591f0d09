#include "korvalith/app/credentials_checker.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "korvalith/logs/logger.hpp"
#include "korvalith/pycurl_util/pycurl_util.hpp"
#include "korvalith/util/types.hpp"

namespace korvalith::app {

CredentialsChecker::CredentialsChecker(std::string base_url, double timeout)
    : base_url_(std::move(base_url)), timeout_(timeout) {}

namespace {

// Gives the transfer up through its exit queue once `interrupted` turns true; ends with the scope.
class InterruptWatch {
 public:
  InterruptWatch(const std::function<bool()>& interrupted, pycurl_util::ExitQueue& exit_queue) {
    if (!interrupted) return;
    thread_ = std::thread([this, &interrupted, &exit_queue] {
      std::unique_lock lock(mutex_);
      while (!done_) {
        if (interrupted()) {
          exit_queue.put("SIGINT received");
          return;
        }
        changed_.wait_for(lock, std::chrono::milliseconds(50));
      }
    });
  }
  ~InterruptWatch() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<world::Account> CredentialsChecker::run(const Credentials& credentials,
                                                        const world::HttpConfig& http_config,
                                                        const std::function<bool()>& interrupted) const {
  auto logger = logs::logger("credentials");
  const std::string url = base_url_ + "/client/key";
  pycurl_util::MemoryWriter body;
  pycurl_util::BuildCurlOptions options;
  options.url = url;
  options.auth = std::make_pair(credentials.email, credentials.password);
  options.headers = {"Accept: application/json"};
  options.timeout = timeout_;
  options.connect_timeout = timeout_;
  options.body_writer = [&body](std::string_view data) { body.write(data); };
  try {
    options.extra = http_config.pycurl();  // proxy and certificate checks, as every request
  } catch (const RuntimeError& error) {
    throw ProgressFailed(fmt::format("Unable to check credentials: {}", error.what()));
  }
  auto [curl, headers] = pycurl_util::build_curl(options);
  pycurl_util::ExitQueue exit_queue;

  logger->info("Checking credentials of %s at %s", credentials.email, url);
  pycurl_util::CurlResult result;
  {
    InterruptWatch watch(interrupted, exit_queue);
    result = pycurl_util::multi_execute(*curl, body, exit_queue);
  }
  if (!result.ok && interrupted && interrupted()) {
    logger->info("Credentials check of %s given up: SIGINT received", credentials.email);
    throw CheckInterrupted("SIGINT received during the credentials check");
  }
  if (!result.ok) {
    logger->warning("Credentials check failed: %s", result.failure->full_error_msg());
    throw ProgressFailed(fmt::format("Unable to check credentials: {}", result.failure->to_string()));
  }
  const long status = result.success->status_code;
  if (status == 401 || status == 403) {
    logger->warning("Credentials refused (HTTP %d)", static_cast<int>(status));
    throw ProgressFailed("Invalid e-mail or password");
  }
  if (status != 200) {
    logger->warning("Credentials check failed with HTTP status %d", static_cast<int>(status));
    throw ProgressFailed(fmt::format("Unable to check credentials: HTTP status {}", status));
  }
  Json reply = Json::parse(body.read(), nullptr, false);
  if (!reply.is_object() || !reply.contains("clientKey") || !reply["clientKey"].is_string() ||
      reply["clientKey"].get<std::string>().empty()) {
    logger->warning("Credentials check: reply without a client key");
    throw ProgressFailed("Unable to check credentials: the reply holds no client key");
  }
  logger->info("Credentials of %s accepted", credentials.email);
  return std::make_shared<world::Account>(credentials.email, reply["clientKey"].get<std::string>(),
                                          std::nullopt);
}

}  // namespace korvalith::app
