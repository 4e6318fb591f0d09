/*
 * Tests split_host_port() with and without bracketed addresses. It cuts the text without judging
 * the host or the port, so odd parts such as an empty host are expected results; in bracket mode a
 * malformed bracket raises HostPortError.
 */
#include "korvalith/util/host_port.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using korvalith::Brackets;
using korvalith::HostPortError;
using korvalith::split_host_port;

// The parts come out unchecked; only the bracket form can be refused here.
TEST(SplitHostPort, CutsAtTheFirstColonOrAfterTheBracketedAddress) {
  struct Case {
    const char* text;
    Brackets brackets;
    std::string host;
    std::optional<std::string> port;
  };
  // Without bracket support "[::1]:80" is cut at its first colon, leaving "[" as the host. A colon
  // with nothing after it gives an empty port, while no colon gives no port at all.
  const std::vector<Case> cases = {
      {"example.com", Brackets::none, "example.com", std::nullopt},
      {"example.com:8443", Brackets::none, "example.com", "8443"},
      {":80", Brackets::none, "", "80"},
      {"host:", Brackets::none, "host", ""},
      {"a:1:2", Brackets::none, "a", "1:2"},
      {"[::1]:80", Brackets::none, "[", ":1]:80"},
      {"a:1:2", Brackets::address, "a", "1:2"},
      {"[::1]", Brackets::address, "::1", std::nullopt},
      {"[fe80::1]:x", Brackets::address, "fe80::1", "x"},
      {"[]:", Brackets::address, "", ""},
      {"::1", Brackets::address, "", ":1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parts = split_host_port(c.text, c.brackets);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port ? std::optional<std::string>(*parts.port) : std::nullopt, c.port);
  }
}

TEST(SplitHostPort, RefusesBracketsThatDoNotCloseOrCarryMore) {
  // After the closing bracket there may be nothing or a colon; "[::1]x:80" fails although a colon
  // comes later.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"[::1", "bad IPv6 address"},
      {"[", "bad IPv6 address"},
      {"[::1]x", "bad authority"},
      {"[::1]x:80", "bad authority"},
  };
  for (const auto& [text, problem] : cases) {
    SCOPED_TRACE(text);
    try {
      split_host_port(text, Brackets::address);
      ADD_FAILURE() << "accepted";
    } catch (const HostPortError& error) {
      EXPECT_STREQ(error.what(), problem);
    }
  }
}

}  // namespace
