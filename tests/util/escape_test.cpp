/*
 * Checks escape_controls() row by row: control characters and bytes that are not valid UTF-8 come
 * out as visible escapes, while tabs, backslashes and other valid text stay as they are.
 */
#include "korvalith/util/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalith {
namespace {

TEST(EscapeControls, ControlCharactersAndBrokenBytesShowEscapedTheRestAsItIs) {
  struct Row {
    const char* name;
    std::string text;
    std::string shown;
  };
  // The NUL row gives its length, 6 + 1 + 5 = 12, because a plain literal would end at the NUL.
  // The C1 control arrives as two bytes, c2 9b, but is shown by its code point as \x9b; broken
  // input is shown byte by byte.
  const std::vector<Row> rows = {
      {"plain text", "Client key revoked", "Client key revoked"},
      {"line breaks cannot forge a log line", "a\nINFO forged\r\n", "a\\nINFO forged\\r\\n"},
      {"a NUL does not end the text", std::string("before\0after", 12), "before\\x00after"},
      {"terminal escape", "\x1b[2Jgone", "\\x1b[2Jgone"},
      {"DEL and a C1 control",
       "x\x7fy\xc2\x9b"
       "z",
       "x\\x7fy\\x9bz"},
      {"tab kept", "a\tb", "a\tb"},
      {"backslash kept", "C:\\logs", "C:\\logs"},
      {"non-ASCII kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"bytes that are not UTF-8", "\xff\xc3(\xed\xa0\x80", "\\xff\\xc3(\\xed\\xa0\\x80"},
      {"overlong form", "\xc0\xaf", "\\xc0\\xaf"},
      {"sequence cut at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(escape_controls(row.text), row.shown) << row.name;
    // Shown text holds nothing to escape any more.
    EXPECT_EQ(escape_controls(row.shown), row.shown) << row.name;
  }
}

}  // namespace
}  // namespace korvalith
