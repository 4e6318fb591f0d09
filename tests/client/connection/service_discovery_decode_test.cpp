/*
 * Checks how a service discovery reply, given as raw body and HTTP status, is decoded into a
 * payload or refused with a ServiceDiscoveryFail. The exception carries two texts, one for the log
 * and one for the user, and some refusals also write the body to the logger as warnings. A table
 * of replies covers the decoded fields, both texts and whether the body was logged. The remaining
 * tests look closer at the logged body (its length limit, line splitting and escaping), at the
 * length of descriptions, and at the fallback between the two texts. Each test that passes a
 * logger uses its own logger name and reads the captured lines back by that name.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "korvalith/client/connection/service_discovery.hpp"
#include "support/log_capture.hpp"

namespace {

using korvalith::Json;
using korvalith::client::connection::decode_service_discovery;
using korvalith::client::connection::Heartbeat;
using korvalith::client::connection::ServiceDiscoveryFail;
using korvalith::client::connection::ServiceDiscoveryPayload;
using korvalith::logs::Level;

// The user's text for a reply that is valid JSON of the wrong shape. The log gets a more specific
// description instead, so the two differ.
const char* const kMalformed = "Response from service discovery is malformed";

// Holds one of two outcomes. A set heartbeat marks success and makes the table test compare the
// decoded fields; without it the test dereferences gui_msg, so a failure row must set that. The
// builder functions below keep to this.
struct Expected {
  // Success: the decoded fields.
  std::optional<Heartbeat> heartbeat;
  // JSON values rather than a string and integers, because the decoder hands them on unconverted:
  // a port sent as "9000" stays text.
  Json address = nullptr, port = nullptr, version = nullptr;
  // Unset stands for both an absent key and an explicit null, which decode alike.
  std::optional<Json> api, remote_address;
  // Failure: the texts (logger_msg empty: any description), and whether the body was logged.
  std::optional<std::string> gui_msg;
  std::string logger_msg;
  bool body_logged = false;
};

struct Case {
  const char* name;
  std::string body;
  long status;
  Expected expected;
};

// The defaults match the "client" list that with_heartbeat writes, so a heartbeat row needs to
// name only the pair it expects.
Expected ok(Heartbeat hb, Json address = "srv.example", Json port = 9000, Json version = 2) {
  Expected e;
  e.heartbeat = hb;
  e.address = address;
  e.port = port;
  e.version = version;
  return e;
}

// The user's text comes first here, while the ServiceDiscoveryFail constructor takes the log text
// first. Both are strings, so the compiler will not notice a swap.
Expected fails(std::string gui, std::string logger_msg, bool body_logged) {
  Expected e;
  e.gui_msg = std::move(gui);
  e.logger_msg = std::move(logger_msg);
  e.body_logged = body_logged;
  return e;
}

// The log description depends on what was wrong with the reply, so it is left empty here and the
// test only requires that there is one.
Expected malformed() { return fails(kMalformed, "", true); }

// The pair is written as decoded, not as sent: [-0.9, 10] is reported as "[0, 10]". Log and user
// get the same text, and the body is not logged.
Expected too_low(const std::string& pair) {
  std::string text = "Heartbeat timeout " + pair + " too low";
  return fails(text, text, false);
}

// A port that names no TCP port: its own text for log and user alike, the body not logged.
Expected bad_port(const std::string& text) { return fails(text, text, false); }

// Brackets nested `depth` deep: [[[...]]].
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Takes raw JSON text, so a row can put in a wrong type as easily as a pair. The client part is
// valid, which leaves the heartbeat alone to decide the outcome.
std::string with_heartbeat(const std::string& heartbeat) {
  return R"({"client": ["srv.example", 9000, 2], "heartbeat": )" + heartbeat + "}";
}

// The other fields are those of a plain reply with the default heartbeat of 3 and 10.
Expected with_extras(std::optional<Json> api, std::optional<Json> remote) {
  Expected e = ok({3, 10});
  e.api = std::move(api);
  e.remote_address = std::move(remote);
  return e;
}

// Rows with two faults pin the order of the checks: invalid UTF-8 wins over status 500, and the
// status wins over the body, so an empty 204 reports HTTP 204 and not missing JSON. The lowest
// heartbeat is [1, 5]; interval 0 or timeout 4 is too low. Numbers are truncated (10.9 gives 10),
// but text must be whole, so "3.5" is malformed. Ports are checked from 1 to 65535 even when sent
// as text. Lists nested 200 deep pass, while 100000 deep counts as not JSON.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"no heartbeat gives the default", R"({"client": ["srv.example", 9000, 2]})", 200, ok({3, 10})},
      {"lowest accepted heartbeat", with_heartbeat("[1, 5]"), 200, ok({1, 5})},
      {"interval zero", with_heartbeat("[0, 10]"), 200, too_low("[0, 10]")},
      {"timeout four", with_heartbeat("[3, 4]"), 200, too_low("[3, 4]")},
      {"negative fraction truncates to zero", with_heartbeat("[-0.9, 10]"), 200, too_low("[0, 10]")},
      {"one heartbeat value", with_heartbeat("[3]"), 200, malformed()},
      {"empty heartbeat", with_heartbeat("[]"), 200, malformed()},
      {"extra heartbeat values ignored", with_heartbeat("[3, 10, 99]"), 200, ok({3, 10})},
      {"text and fraction convert", with_heartbeat(R"(["3", 10.9])"), 200, ok({3, 10})},
      {"text with blanks and sign", with_heartbeat(R"([" 7 ", "+12"])"), 200, ok({7, 12})},
      {"text with a fraction", with_heartbeat(R"(["3.5", 10])"), 200, malformed()},
      {"empty text", with_heartbeat(R"(["", 10])"), 200, malformed()},
      {"null value", with_heartbeat("[null, 10]"), 200, malformed()},
      {"list value", with_heartbeat("[[3], 10]"), 200, malformed()},
      {"truth value", with_heartbeat("[true, 10]"), 200, malformed()},
      {"heartbeat null", with_heartbeat("null"), 200, malformed()},
      {"heartbeat object", with_heartbeat(R"({"0": 3, "1": 10})"), 200, malformed()},
      {"heartbeat number", with_heartbeat("3"), 200, malformed()},
      {"client with two values", R"({"client": ["srv.example", 9000]})", 200, malformed()},
      {"client with four values", R"({"client": ["srv.example", 9000, 2, 1]})", 200, malformed()},
      {"client missing", R"({"heartbeat": [3, 10]})", 200, malformed()},
      {"client not a list", R"({"client": "srv.example:9000"})", 200, malformed()},
      {"array at the top level", R"([["srv.example", 9000, 2]])", 200, malformed()},
      {"text at the top level", R"("srv.example")", 200, malformed()},
      {"client values unconverted", R"({"client": [" srv ", "9000", "v2"]})", 200,
       ok({3, 10}, " srv ", "9000", "v2")},
      {"api and remoteAddress absent", R"({"client": ["srv.example", 9000, 2]})", 200,
       with_extras(std::nullopt, std::nullopt)},
      {"api and remoteAddress null",
       R"({"client": ["srv.example", 9000, 2], "api": null, "remoteAddress": null})", 200,
       with_extras(std::nullopt, std::nullopt)},
      {"api and remoteAddress given",
       R"({"client": ["srv.example", 9000, 2], "api": {"v": 1}, "remoteAddress": "10.0.0.7", "other": 1})",
       200, with_extras(Json{{"v", 1}}, Json("10.0.0.7"))},
      {"huge heartbeat float", with_heartbeat("[1e300, 10]"), 200, malformed()},
      {"whole float port", R"({"client": ["srv.example", 9000.0, 2]})", 200,
       ok({3, 10}, "srv.example", 9000.0)},
      {"lowest and highest port", R"({"client": ["srv.example", "65535", 2], "heartbeat": [1, 5]})", 200,
       ok({1, 5}, "srv.example", "65535")},
      {"port of 1e300", R"({"client": ["srv.example", 1e300, 2]})", 200,
       bad_port("Service discovery port 1e+300 is out of range (1 to 65535)")},
      {"port that wraps", R"({"client": ["srv.example", 99999999999, 2]})", 200,
       bad_port("Service discovery port 99999999999 is out of range (1 to 65535)")},
      {"port -1", R"({"client": ["srv.example", -1, 2]})", 200,
       bad_port("Service discovery port -1 is out of range (1 to 65535)")},
      {"port 0", R"({"client": ["srv.example", 0, 2]})", 200,
       bad_port("Service discovery port 0 is out of range (1 to 65535)")},
      {"port 65536 as text", R"({"client": ["srv.example", "65536", 2]})", 200,
       bad_port("Service discovery port \"65536\" is out of range (1 to 65535)")},
      {"port with a fraction", R"({"client": ["srv.example", 9000.5, 2]})", 200,
       bad_port("Service discovery port 9000.5 is not a whole number")},
      {"port null", R"({"client": ["srv.example", null, 2]})", 200,
       bad_port("Service discovery port null is not a whole number")},
      {"port text not a number", R"({"client": ["srv.example", "http", 2]})", 200,
       bad_port("Service discovery port \"http\" is not a whole number")},
      {"status 500 with valid JSON", R"({"client": ["srv.example", 9000, 2]})", 500,
       fails("HTTP 500 from service discovery", "HTTP 500 from service discovery", true)},
      {"status 204", "", 204,
       fails("HTTP 204 from service discovery", "HTTP 204 from service discovery", false)},
      {"not UTF-8 whatever the status", "{\"client\": \"\xff\"}", 500,
       fails("Service discovery response is not utf-8", "Service discovery response is not utf-8", false)},
      {"overlong UTF-8", "{\"a\": \"\xc0\xaf\"}", 200,
       fails("Service discovery response is not utf-8", "Service discovery response is not utf-8", false)},
      {"UTF-8 surrogate", "{\"a\": \"\xed\xa0\x80\"}", 200,
       fails("Service discovery response is not utf-8", "Service discovery response is not utf-8", false)},
      {"truncated UTF-8", "{\"a\": \"\xe2\x82", 200,
       fails("Service discovery response is not utf-8", "Service discovery response is not utf-8", false)},
      {"empty body", "", 200,
       fails("Korvalith is currently experiencing problems", "Service discovery response body is not JSON",
             false)},
      {"not JSON", "<html>\n  <body>busy</body>\n</html>", 200,
       fails("Korvalith is currently experiencing problems", "Service discovery response body is not JSON",
             true)},
      // A few hundred kilobytes of brackets once overflowed the thread's stack when the value
      // was copied or described.
      {"nesting too deep to use", R"({"client": )" + nested(100000) + "}", 200,
       fails("Korvalith is currently experiencing problems", "Service discovery response body is not JSON",
             true)},
      {"deep nesting within reason passes on", R"({"client": [)" + nested(200) + ", 9000, 2]}", 200,
       ok({3, 10}, Json::parse(nested(200)))},
  };
  return table;
}

TEST(DecodeServiceDiscovery, TableOfReplies) {
  auto logger = korvalith::logs::logger("discovery_decode_test");
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // One capture per row, because the line counts below are exact and must not include what
    // earlier rows logged.
    korvalith::test::LogCapture capture;
    const Expected& e = c.expected;
    if (e.heartbeat) {
      ServiceDiscoveryPayload payload = decode_service_discovery("conn-1", c.body, c.status, logger);
      EXPECT_EQ(payload.connection_id, "conn-1");
      EXPECT_EQ(payload.heartbeat, *e.heartbeat);
      EXPECT_EQ(payload.address, e.address);
      EXPECT_EQ(payload.port, e.port);
      EXPECT_EQ(payload.version, e.version);
      EXPECT_EQ(payload.api, e.api);
      EXPECT_EQ(payload.remote_address, e.remote_address);
      // A successful decode is silent, even where values were converted or extra ones ignored.
      EXPECT_TRUE(capture.lines("discovery_decode_test").empty()) << capture.dump();
      continue;
    }
    try {
      decode_service_discovery("conn-1", c.body, c.status, logger);
      // Reached only when the decoder returned. The try block is used instead of EXPECT_THROW
      // because both texts of the exception are compared afterwards.
      ADD_FAILURE() << "no failure";
    } catch (const ServiceDiscoveryFail& fail) {
      EXPECT_EQ(fail.gui_msg(), *e.gui_msg);
      if (!e.logger_msg.empty()) {
        EXPECT_EQ(fail.logger_msg(), e.logger_msg);
      }
      EXPECT_FALSE(fail.logger_msg().empty());
      auto lines = capture.lines("discovery_decode_test");
      if (e.body_logged) {
        // Two lines at least: the failure's own text, then one or more lines of the body. Being
        // fatal, the check also guards the access to lines[0].
        ASSERT_GE(lines.size(), 2u) << capture.dump();
        EXPECT_EQ(lines[0].level, Level::warning);
        EXPECT_EQ(lines[0].text, fail.logger_msg());
        for (const auto& line : lines) {
          EXPECT_EQ(line.level, Level::warning);
          EXPECT_FALSE(line.text.empty());
        }
      } else {
        // An empty body of a logged failure gives the error line alone.
        bool logs_message = c.body.empty() &&
                            (fail.logger_msg() != fail.gui_msg() || fail.logger_msg().rfind("HTTP", 0) == 0);
        // The expected count is exact. The 204 reply has equal texts but starts with "HTTP", and
        // the empty 200 reply has a log text that differs from the user's, so each logs one line.
        // Refusals with a body that is not to be logged, such as a low heartbeat or a bad port,
        // log nothing at all.
        ASSERT_EQ(lines.size(), logs_message ? 1u : 0u) << capture.dump();
        if (logs_message) {
          EXPECT_EQ(lines[0].text, fail.logger_msg());
        }
      }
    }
  }
}

// The logger may be null. Both bodies are of kinds that would be logged if there were one, and the
// capture is read without a name so that a line from another logger would show up too.
TEST(DecodeServiceDiscovery, FailureWithoutLoggerLogsNothing) {
  korvalith::test::LogCapture capture;
  EXPECT_THROW(decode_service_discovery("c", "nope", 200, nullptr), ServiceDiscoveryFail);
  EXPECT_THROW(decode_service_discovery("c", R"({"client": 1})", 200, nullptr), ServiceDiscoveryFail);
  EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

// The limit counts characters of the raw body, before blank lines are dropped, so those use up
// part of it. Status 503 makes each body fail before its content matters.
TEST(DecodeServiceDiscovery, LongErrorBodyLogsAtMostItsFirst8192CharactersWithoutEmptyLines) {
  auto logger = korvalith::logs::logger("discovery_decode_long");
  struct Long {
    const char* name;
    std::string body;
    std::vector<std::string> expected_lines;
  };
  std::vector<Long> bodies;
  {
    // 200 blocks of a 99-character line and a blank-only line: 20,800 characters.
    Long l{"ASCII lines", "", {}};
    for (int i = 0; i < 200; ++i) l.body += std::string(99, static_cast<char>('a' + i % 26)) + "\n   \n";
    // A block is 99 + 1 + 3 + 1 = 104 characters, so 78 whole blocks take 8112 of the 8192.
    for (int i = 0; i < 78; ++i) l.expected_lines.push_back(std::string(99, static_cast<char>('a' + i % 26)));
    // The 80 characters left (8192 - 8112) cut into the 79th block's text line. Its index is 78,
    // and 78 % 26 is 0, so the line is made of the letter a.
    l.expected_lines.push_back(std::string(80, static_cast<char>('a' + 78 % 26)));
    bodies.push_back(l);
  }
  {
    // Characters, not bytes: 9,000 two-byte characters on one line.
    Long l{"two-byte characters", "", {}};
    // These 9000 characters take 18000 bytes. A limit counted in bytes would stop after 4096 of
    // them, half of what is expected below.
    for (int i = 0; i < 9000; ++i) l.body += "\xc3\xa9";
    std::string expected;
    for (int i = 0; i < 8192; ++i) expected += "\xc3\xa9";
    l.expected_lines.push_back(expected);
    bodies.push_back(l);
  }
  for (const auto& l : bodies) {
    SCOPED_TRACE(l.name);
    korvalith::test::LogCapture capture;
    EXPECT_THROW(decode_service_discovery("c", l.body, 503, logger), ServiceDiscoveryFail);
    auto lines = capture.lines("discovery_decode_long");
    // One more than the body lines, for the status line that comes first. The blank-only lines
    // must not appear, or the count would be off.
    ASSERT_EQ(lines.size(), l.expected_lines.size() + 1);
    EXPECT_EQ(lines[0].text, "HTTP 503 from service discovery");
    for (size_t i = 0; i < l.expected_lines.size(); ++i)
      EXPECT_EQ(lines[i + 1].text, l.expected_lines[i]) << i;
  }
}

// Only trailing space goes: the tab that leads "\tb" stays, and a line with nothing but space
// disappears. Unicode line separators split the body just as a newline does.
TEST(DecodeServiceDiscovery, BodyLinesLoseTrailingSpaceOfEveryKind) {
  auto logger = korvalith::logs::logger("discovery_decode_spaces");
  struct Row {
    const char* name;
    std::string body;
    std::vector<std::string> expected_lines;
  };
  // Some literals are split because a hex escape takes in all hex digits that follow: "\x1c"
  // joined to "five" would swallow the f. The last row holds a zero byte, so its length is given
  // explicitly: a, escape, [, 2, J, b, zero, c, 0x7f and a two-byte character make 11 bytes.
  // Change the number along with the text, or the string is cut short or read past its end.
  const std::vector<Row> rows = {
      {"ASCII blanks", "a \t\n   \n\tb\x1f\n", {"a", "\tb"}},
      {"no-break and ideographic spaces", "x\xc2\xa0\n\xc2\xa0\xe3\x80\x80\ny", {"x", "y"}},
      {"the U+2000 block and its neighbours",
       "p\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\x9f\xe1\x9a\x80\nq\xe2\x80\x8b",
       {"p", "q\xe2\x80\x8b"}},
      {"Unicode line breaks",
       "one\xc2\x85two\xe2\x80\xa8three\xe2\x80\xa9"
       "four\x1c"
       "five",
       {"one", "two", "three", "four", "five"}},
      {"control characters shown escaped",
       std::string("a\x1b[2Jb\x00"
                   "c\x7f\xc2\x9b",
                   11),
       {"a\\x1b[2Jb\\x00c\\x7f\\x9b"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    korvalith::test::LogCapture capture;
    // Status 502 refuses the reply whatever the body holds, so the rows need not be JSON to get
    // their lines logged.
    EXPECT_THROW(decode_service_discovery("c", row.body, 502, logger), ServiceDiscoveryFail);
    auto lines = capture.lines("discovery_decode_spaces");
    ASSERT_EQ(lines.size(), row.expected_lines.size() + 1) << capture.dump();
    for (size_t i = 0; i < row.expected_lines.size(); ++i)
      EXPECT_EQ(lines[i + 1].text, row.expected_lines[i]) << i;
  }
}

// The log description of a malformed reply must not grow with the value it describes. Here a
// client list of 50001 values and heartbeat texts of 100000 characters must each give fewer than
// 200 bytes.
TEST(DecodeServiceDiscovery, DescriptionOfAHugeValueStaysShort) {
  auto logger = korvalith::logs::logger("discovery_decode_huge");
  std::string many_values = "[1";
  for (int i = 0; i < 50000; ++i) many_values += ", 1";
  many_values += "]";
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"client of fifty thousand values", R"({"client": )" + many_values + "}"},
      {"heartbeat text of a hundred thousand characters",
       R"({"client": ["a", 1, 2], "heartbeat": [")" + std::string(100000, 'x') + R"(", 10]})"},
      {"heartbeat list of a long text",
       R"({"client": ["a", 1, 2], "heartbeat": [[")" + std::string(100000, 'y') + R"("], 10]})"},
  };
  for (const auto& [name, body] : rows) {
    SCOPED_TRACE(name);
    korvalith::test::LogCapture capture;
    try {
      decode_service_discovery("c", body, 200, logger);
      ADD_FAILURE() << "no failure";
    } catch (const ServiceDiscoveryFail& fail) {
      EXPECT_EQ(fail.gui_msg(), kMalformed);
      EXPECT_LT(fail.logger_msg().size(), 200u) << fail.logger_msg();
      auto lines = capture.lines("discovery_decode_huge");
      // Fatal, since lines[0] is read next.
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0].text, fail.logger_msg());
    }
  }
}

// An empty user text counts as none and falls back to the log text, so the user is not shown a
// blank reason. what() gives the log text even when a user text is set.
TEST(ServiceDiscoveryFail, ReasonDefaultsToTheLogText) {
  struct Row {
    std::optional<std::string> gui;
    std::string expected;
  };
  for (const auto& row :
       std::vector<Row>{{std::nullopt, "log text"}, {"", "log text"}, {"user text", "user text"}}) {
    ServiceDiscoveryFail fail("log text", row.gui);
    EXPECT_EQ(fail.logger_msg(), "log text");
    EXPECT_EQ(fail.gui_msg(), row.expected);
    EXPECT_STREQ(fail.what(), "log text");
  }
}

}  // namespace
