#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace korvalith::client::transport {

// What the socket threads call for every message body: (content, time, direction).
using ProtocolLogFunction =
    std::function<void(std::string_view content, double time, std::string_view direction)>;

inline constexpr std::string_view CLIENT_TO_SERVER = "client->server";
inline constexpr std::string_view SERVER_TO_CLIENT = "server->client";

// Records every body to a file: the bytes, a line feed, then "<n>B <direction> T+<s.sss>\n\n" with
// the seconds since the writer was made; a client key's characters are recorded as '*'. Records never interleave. The first write failure disables
// the writer for good, silently. Copies share one file, so a copy can go into a ProtocolLogFunction.
class ProtocolLogWriter {
 public:
  // Creates or empties the file; throws OsError (PermissionError, NotFoundError) when it cannot.
  explicit ProtocolLogWriter(const std::filesystem::path& filename);

  // `time` is the caller's clock reading; the record carries the time of writing instead.
  void operator()(std::string_view content, double time, std::string_view direction) const;

  bool has_error() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Does nothing.
void noop_protocol_log_writer(std::string_view content, double time, std::string_view direction);

}  // namespace korvalith::client::transport
