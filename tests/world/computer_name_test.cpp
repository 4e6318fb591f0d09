/*
 * Checks is_valid_computername() against accepted and refused names: an empty name, or a single
 * character other than an ASCII letter, digit, dot or hyphen, is enough for refusal.
 */
#include <gtest/gtest.h>

#include "korvalith/world/computer_name.hpp"

using korvalith::world::is_valid_computername;

TEST(ComputerName, AcceptsAsciiLettersDigitsDotsAndHyphens) {
  for (const char* name : {"desk", "DESK-01", "host.example.com", "a", "0", "-", "x.y-z.9"}) {
    EXPECT_TRUE(is_valid_computername(name)) << name;
  }
}

TEST(ComputerName, RefusesEverythingElse) {
  for (const char* name :
       {"", "my desk", "desk_01", "désk", "desk/1", "desk\\1", "desk:1", "desk\n", "tab\there", "name;rm"}) {
    EXPECT_FALSE(is_valid_computername(name)) << name;
  }
}
