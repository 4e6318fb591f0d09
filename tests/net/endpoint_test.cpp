/*
 * Runs parse_host_port over two tables: accepted texts must split into a host and an optional
 * port, and refused ones must throw HostPortError with the exact message of the first problem met.
 */
#include "korvalith/net/endpoint.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using korvalith::HostPortError;
using korvalith::net::parse_host_port;

TEST(ParseHostPort, TakesNamesAddressesAndBracketedIpv6) {
  struct Case {
    const char* text;
    std::string host;
    std::optional<int> port;
  };
  const std::vector<Case> cases = {
      {"example.com", "example.com", std::nullopt},
      {"example.com:8443", "example.com", 8443},
      {"10.0.0.1:1", "10.0.0.1", 1},
      {"[::1]", "::1", std::nullopt},
      {"[fe80::1]:65535", "fe80::1", 65535},
      {"host:", "host", std::nullopt},
      {"[::1]:", "::1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto split = parse_host_port(c.text);
    EXPECT_EQ(split.host, c.host);
    EXPECT_EQ(split.port, c.port);
  }
}

TEST(ParseHostPort, RefusalsNameTheFirstProblem) {
  // The order of the checks is part of the contract. "[::1]x:99999" has stray text and a port out
  // of range, but only the first is reported. An unbracketed "::1" is split at its first colon,
  // which leaves no host.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"[::1", "bad IPv6 address"},
      {"[::1]x", "bad authority"},
      {"[::1]x:99999", "bad authority"},
      {"", "no host"},
      {":443", "no host"},
      {"[]:443", "no host"},
      {":abc", "no host"},
      {"host:0", "bad port"},
      {"host:65536", "bad port"},
      {"host:123456", "bad port"},
      {"host:-1", "bad port"},
      {"host:80a", "bad port"},
      {"::1", "no host"},
      {"a:b:c", "bad port"},
  };
  for (const auto& [text, problem] : cases) {
    SCOPED_TRACE(text);
    try {
      parse_host_port(text);
      // ADD_FAILURE does not return, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const HostPortError& error) {
      EXPECT_STREQ(error.what(), problem);
    }
  }
}

}  // namespace
