/*
 * Compares the results of the logging formatter with fixed texts, and its failures with the
 * exception type or the exact message. Most checks go through sprintf() with typed arguments; the
 * range checks call printf_format() with arguments already wrapped as FormatArg.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "korvalith/logs/printf.hpp"
#include "korvalith/util/errors.hpp"

namespace {

using korvalith::logs::sprintf;

// Stands for a user-defined type: %s takes its text from to_string().
struct Record {
  std::string to_string() const { return "Record(1)"; }
};

TEST(Printf, FormatsAsPythonPercentOperator) {
  std::optional<int> none;
  std::optional<std::string> some = std::string("x");
  struct Case {
    std::string got;
    std::string expected;
  };
  // The same value prints differently by conversion: true is True with %s but 1 with %d. %d cuts
  // 3.9 down to 3, while %.3f rounds 12.3456 to 12.346. The calls run while the table is built, so
  // one that throws ends the test before any row is compared.
  const std::vector<Case> cases = {
      {sprintf("C-%s started", std::string("id")), "C-id started"},
      {sprintf("%ss interval", 3), "3s interval"},
      {sprintf("%s %s", true, false), "True False"},
      {sprintf("%s|%s", none, some), "None|x"},
      {sprintf("%s", 0.5), "0.5"},
      {sprintf("%s", 3.0), "3.0"},
      {sprintf("%dms", 12), "12ms"},
      {sprintf("%d", 3.9), "3"},
      {sprintf("%d", true), "1"},
      {sprintf("%.3f", 12.3456), "12.346"},
      {sprintf("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
      {sprintf("%05d", 42), "00042"},
      {sprintf("%x", 255), "ff"},
      {sprintf("100%% of %s", "it"), "100% of it"},
      {sprintf("%s", Record{}), "Record(1)"},
      {sprintf("%s", korvalith::logs::FormatArg(std::string("v"))), "v"},
      {sprintf("%.2s", "abcdef"), "ab"},
      {sprintf("Protocol logwriter; %s", korvalith::NotFoundError(2, "no such file")),
       "Protocol logwriter; no such file"},
      {sprintf("%s", std::vector<int>{1, 2}), "[1, 2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Printf, MismatchedArgumentsAreErrors) {
  // In order: too few arguments, too many, text for a number, an unknown conversion, and a % with
  // nothing after it.
  EXPECT_THROW(sprintf("%s %s", 1), std::runtime_error);
  EXPECT_THROW(sprintf("%s", 1, 2), std::runtime_error);
  EXPECT_THROW(sprintf("%d", "text"), std::runtime_error);
  EXPECT_THROW(sprintf("%q", 1), std::runtime_error);
  EXPECT_THROW(sprintf("trailing %", 1), std::runtime_error);
}

// Regressions of fuzzing: each failed in another way before (undefined conversion, a 2 GB string,
// std::out_of_range), and each must be the documented error now.
TEST(Printf, NumbersAndSizesBeyondRangeAreFormatErrors) {
  struct Case {
    std::string format;
    // Already wrapped, so one table can hold numbers and strings.
    korvalith::logs::FormatArg arg;
    std::string message;
  };
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold, while its
  // negative still fits and is accepted below. For width and precision 4096 is the last accepted
  // value, so 4097 fails. The longest digit strings would not fit an integer at all and must give
  // the same message.
  const std::vector<Case> cases = {
      {"%d", 1e30, "cannot convert 1e+30 to integer: out of range"},
      {"%x", -1e19, "cannot convert -1e+19 to integer: out of range"},
      {"%c", 9223372036854775808.0, "cannot convert 9.223372036854776e+18 to integer: out of range"},
      {"%2000000000s", std::string("x"), "width too big"},
      {"%99999999999999999999999d", std::int64_t{1}, "width too big"},
      {"%.4097f", 1.5, "precision too big"},
      {"%.99999999999999999999s", std::string("x"), "precision too big"},
  };
  for (const auto& c : cases) {
    try {
      (void)korvalith::logs::printf_format(c.format, {c.arg});
      ADD_FAILURE() << c.format << " formatted";
    } catch (const std::runtime_error& error) {
      // Only std::runtime_error counts as the right kind of failure. std::out_of_range is a
      // logic_error, so it would pass this handler by and be reported by the next one.
      EXPECT_EQ(std::string(error.what()), c.message) << c.format;
    } catch (const std::exception& error) {
      ADD_FAILURE() << c.format << " threw " << error.what() << " outside std::runtime_error";
    }
  }
  // The edges themselves still format.
  EXPECT_EQ(sprintf("%d", -9223372036854775808.0), "-9223372036854775808");
  // The single character is padded with 4095 spaces. The precision in the next check is only an
  // upper limit, so "xy" stays as it is.
  EXPECT_EQ(sprintf("%4096s", "x").size(), 4096u);
  EXPECT_EQ(sprintf("%.4096s", "xy"), "xy");
}

}  // namespace
