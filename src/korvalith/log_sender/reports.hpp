#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <variant>

namespace korvalith::log_sender {

// Bytes of the upload sent so far.
struct Progress {
  std::int64_t position = 0;
  bool operator==(const Progress&) const = default;
};

// The upload failed; the text says why, for the user.
struct SendingLogsFailed {
  std::string text;
  bool operator==(const SendingLogsFailed&) const = default;
  const std::string& to_string() const { return text; }
};

// The service took the logs; the text is the reference it gave.
struct LogRef {
  std::string text;
  bool operator==(const LogRef&) const = default;
  const std::string& to_string() const { return text; }
};

// Last report of every upload, whatever happened before it.
struct UploadEnded {
  bool operator==(const UploadEnded&) const = default;
};

using Report = std::variant<Progress, SendingLogsFailed, LogRef, UploadEnded>;

// The sender's reports in the order they happened; safe from any thread.
class ReportQueue {
 public:
  void put(Report report) {
    {
      std::lock_guard lock(mutex_);
      reports_.push_back(std::move(report));
    }
    ready_.notify_one();
  }

  // Waits for the next report.
  Report get() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !reports_.empty(); });
    Report next = std::move(reports_.front());
    reports_.pop_front();
    return next;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Report> reports_;
};

}  // namespace korvalith::log_sender
