#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "korvalith/client/transport/protocol_log.hpp"
#include "korvalith/util/errors.hpp"

namespace {

namespace fs = std::filesystem;
using korvalith::client::transport::noop_protocol_log_writer;
using korvalith::client::transport::ProtocolLogFunction;
using korvalith::client::transport::ProtocolLogWriter;

fs::path private_dir(const std::string& tag) {
  auto dir = fs::temp_directory_path() / ("korvalith-protolog-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Checks one record at the front of `text` and removes it; returns the T+ seconds.
double take_record(std::string& text, const std::string& body, const std::string& direction) {
  EXPECT_EQ(text.compare(0, body.size(), body), 0) << "body of " << text;
  text.erase(0, body.size());
  std::string head = "\n" + std::to_string(body.size()) + "B " + direction + " T+";
  if (text.compare(0, head.size(), head) != 0) {
    ADD_FAILURE() << "no trailer in " << text;
    return -1;
  }
  text.erase(0, head.size());
  auto end = text.find("\n\n");
  std::string seconds = text.substr(0, end);
  auto dot = seconds.find('.');
  EXPECT_NE(dot, std::string::npos) << seconds;
  EXPECT_EQ(seconds.size() - dot - 1, 3u) << "three decimals: " << seconds;
  EXPECT_EQ(seconds.find_first_not_of("0123456789."), std::string::npos) << seconds;
  text.erase(0, end == std::string::npos ? text.size() : end + 2);
  return std::stod(seconds);
}

TEST(ProtocolLogWriter, RecordsBodiesWithLengthDirectionAndTimeSinceCreation) {
  auto file = private_dir("bytes") / "protocol.log";
  std::ofstream(file) << "old content that must go";
  ProtocolLogWriter writer(file);
  const std::string heartbeat = R"({"type":"HEARTBEAT","payload":{}})";
  ASSERT_EQ(heartbeat.size(), 33u);
  writer(heartbeat, 0.0, "client->server");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string binary("\x00\xff", 2);
  writer(binary, 123.0, "server->client");
  writer("", 0.0, "server->client");

  // Each record is on disk when the call returns.
  auto text = read_file(file);
  double first = take_record(text, heartbeat, "client->server");
  double second = take_record(text, binary, "server->client");
  double third = take_record(text, "", "server->client");
  EXPECT_EQ(text, "");
  EXPECT_GE(first, 0.0);
  EXPECT_LT(first, 0.5);
  EXPECT_GE(second, 0.5);  // the time of writing, not the caller's reading
  EXPECT_LT(second, 5.0);
  EXPECT_GE(third, second);
  EXPECT_FALSE(writer.has_error());
}

TEST(ProtocolLogWriter, ExactBytesOfOneRecord) {
  auto file = private_dir("exact") / "protocol.log";
  ProtocolLogWriter writer(file);
  writer("ab", 0.0, "server->client");
  auto text = read_file(file);
  // Written within a second of creation: "ab\n2B server->client T+0.xyz\n\n".
  ASSERT_EQ(text.size(), std::string("ab\n2B server->client T+0.000\n\n").size()) << text;
  EXPECT_EQ(text.substr(0, 25), "ab\n2B server->client T+0.");
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

TEST(ProtocolLogWriter, RecordsClientKeysAsStarsOfTheSameLength) {
  auto file = private_dir("keys") / "protocol.log";
  ProtocolLogWriter writer(file);
  const std::string sent =
      R"({"type":"authenticate","payload":{"email":"a@b.c","clientKey":"s3cr\"et\\","inet":"1.2.3.4"}})";
  writer(sent, 0.0, "client->server");
  writer(R"({"type":"x","payload":{"clientKey":"","other":"clientKey"}})", 0.0, "server->client");
  auto text = read_file(file);
  EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
  take_record(
      text,
      R"({"type":"authenticate","payload":{"email":"a@b.c","clientKey":"**********","inet":"1.2.3.4"}})",
      "client->server");
  take_record(text, R"({"type":"x","payload":{"clientKey":"","other":"clientKey"}})", "server->client");
  EXPECT_EQ(text, "");
}

TEST(ProtocolLogWriter, CopiesShareOneFileAndWorkAsAFunction) {
  auto file = private_dir("copies") / "protocol.log";
  ProtocolLogWriter writer(file);
  ProtocolLogFunction log = writer;
  log("one", 0.0, "client->server");
  writer("two", 0.0, "client->server");
  auto text = read_file(file);
  take_record(text, "one", "client->server");
  take_record(text, "two", "client->server");
  EXPECT_EQ(text, "");
  ProtocolLogFunction noop = noop_protocol_log_writer;
  EXPECT_NO_THROW(noop("x", 0.0, "client->server"));
}

TEST(ProtocolLogWriter, WriteFailureDisablesItSilentlyForGood) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "/dev/full is missing";
  ProtocolLogWriter writer("/dev/full");
  EXPECT_FALSE(writer.has_error());
  EXPECT_NO_THROW(writer("body", 0.0, "client->server"));
  EXPECT_TRUE(writer.has_error());
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(writer("more", 0.0, "server->client"));
  EXPECT_TRUE(writer.has_error());
}

TEST(ProtocolLogWriter, UnopenableFileFailsTheConstructionWithTheOsError) {
  auto dir = private_dir("open");
  EXPECT_THROW(ProtocolLogWriter(dir / "missing" / "protocol.log"), korvalith::NotFoundError);
  // A folder where the file should be: an OS error, not a permission error.
  try {
    ProtocolLogWriter writer(dir);
    FAIL() << "no error";
  } catch (const korvalith::PermissionError&) {
    FAIL() << "reported as a permission error";
  } catch (const korvalith::OsError& error) {
    EXPECT_EQ(error.error_number(), EISDIR);
  }
}

}  // namespace
