/*
 * Checks how a key=value argument is split into its two parts, and which message is thrown when it
 * can't be.
 */
#include <gtest/gtest.h>

#include "korvalith/util/errors.hpp"
#include "korvalith/world/service_discovery_param.hpp"

using korvalith::world::parse_service_discovery_param_arg;

TEST(ServiceDiscoveryParamArg, SplitsAtTheFirstEqualsSign) {
  struct Case {
    const char* arg;
    const char* key;
    const char* value;
  };
  // Only the first sign splits, so expr=a=b gives expr and a=b. Letter case and spaces are kept as
  // they are, and an empty value is allowed.
  const Case cases[] = {
      {"region=eu", "region", "eu"}, {"Region=EU", "Region", "EU"},   {"empty=", "empty", ""},
      {"expr=a=b", "expr", "a=b"},   {"spaced = x", "spaced ", " x"},
  };
  for (const auto& c : cases) {
    const auto [key, value] = parse_service_discovery_param_arg(c.arg);
    EXPECT_EQ(key, c.key) << c.arg;
    EXPECT_EQ(value, c.value) << c.arg;
  }
}

TEST(ServiceDiscoveryParamArg, RefusesATextWithoutKeyOrEqualsSign) {
  struct Case {
    const char* arg;
    const char* message;
  };
  const Case cases[] = {
      {"region", "is not of the form key=value"},
      {"", "is not of the form key=value"},
      {"=eu", "has an empty key"},
  };
  for (const auto& c : cases) {
    try {
      parse_service_discovery_param_arg(c.arg);
      // Reached only when nothing was thrown; it records a failure and lets the remaining rows
      // run.
      ADD_FAILURE() << "accepted " << c.arg;
    } catch (const korvalith::RuntimeError& error) {
      EXPECT_STREQ(error.what(), c.message) << c.arg;
    }
  }
}
