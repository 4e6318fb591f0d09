/*
 * Holds append_ascii_json() and parse_json() to the behaviour of the nlohmann library. Most tests
 * run the same input through both and compare output or error text, so the library is the
 * reference and few results are spelled out. The helpers build texts that reach block, buffer and
 * depth borders. Nesting depth is where parse_json() differs on purpose: it refuses text deeper
 * than kMaxJsonDepth with JsonTooDeep.
 */
#include "korvalith/util/json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvalith {
namespace {

// What the wire has always carried: nlohmann's compact dump with every non-ASCII character escaped.
std::string dumped(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::strict); }

std::string written(const Json& value) {
  std::string out;
  append_ascii_json(out, value);
  return out;
}

std::string repeated(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

struct TextCase {
  std::string name;
  std::string text;
};

// Texts that take every branch of the writer: each ASCII character, the first and last code
// points of each UTF-8 length, and plain runs that end at, just before and just after the 512
// bytes nlohmann's own writer buffers and the 4 KB the writer copies at a time, next to escapes of
// every width.
std::vector<TextCase> text_cases() {
  std::vector<TextCase> cases;
  for (int c = 0; c < 0x80; ++c) {
    // Built from a count and a character, so that the NUL at 0 stays in the text.
    const std::string ch(1, static_cast<char>(c));
    cases.push_back({"ASCII " + std::to_string(c), ch});
    cases.push_back({"ASCII " + std::to_string(c) + " inside a run", "ab" + ch + "cd"});
    // Runs are tested 16 bytes at a time, long ones 32 at a time where the processor can: the
    // character at each place of such a block.
    for (std::size_t at = 0; at < 32; ++at) {
      // The pieces add up to at + 1 + (32 - at) = 33 characters, whatever the place.
      cases.push_back({"ASCII " + std::to_string(c) + " at " + std::to_string(at) + " of 33",
                       std::string(at, 'w') + ch + std::string(32 - at, 'w')});
      // 128 is a multiple of both 16 and 32, so the character falls on the same place of a block,
      // now after a long run.
      cases.push_back({"ASCII " + std::to_string(c) + " at " + std::to_string(at + 128) + " of 161",
                       std::string(at + 128, 'w') + ch + std::string(32 - at, 'w')});
    }
  }
  // U+D7FF and U+E000 lie on either side of the surrogates, the gap that valid UTF-8 must not
  // encode.
  const std::vector<TextCase> utf8 = {
      {"U+0080", "\xc2\x80"},          {"U+00E9", "\xc3\xa9"},          {"U+07FF", "\xdf\xbf"},
      {"U+0800", "\xe0\xa0\x80"},      {"U+20AC", "\xe2\x82\xac"},      {"U+D7FF", "\xed\x9f\xbf"},
      {"U+E000", "\xee\x80\x80"},      {"U+FEFF", "\xef\xbb\xbf"},      {"U+FFFF", "\xef\xbf\xbf"},
      {"U+10000", "\xf0\x90\x80\x80"}, {"U+1F600", "\xf0\x9f\x98\x80"}, {"U+10FFFF", "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : utf8) {
    cases.push_back(c);
    cases.push_back({c.name + " between plain runs", "x/y " + c.text + " z"});
    cases.push_back({c.name + " inside a word", "0123456789" + c.text + "abcdef"});
  }
  for (std::size_t run : {0u,  1u,   7u,   8u,   9u,   15u,  16u,  17u,  31u,   32u,   33u,   63u,   64u,
                          65u, 505u, 506u, 507u, 510u, 511u, 512u, 513u, 1024u, 4095u, 4096u, 4097u, 8193u}) {
    const std::string plain(run, 'p');
    const std::string n = std::to_string(run);
    cases.push_back({n + " plain", plain});
    cases.push_back({n + " plain then quote", plain + "\""});
    cases.push_back({n + " plain then control", plain + "\x01"});
    cases.push_back({n + " plain then 2-byte", plain + "\xc3\xa9" + plain});
    cases.push_back({n + " plain then 4-byte", plain + "\xf0\x9f\x98\x80" + "q"});
    cases.push_back({"4-byte then " + n + " plain", "\xf0\x9f\x98\x80" + plain});
  }
  // Each character here needs an escape. One unit becomes 6 + 2 + 2 + 2 + 6 = 18 bytes, so 300 of
  // them make 5400, past both buffer sizes.
  cases.push_back({"only escapes", repeated("\xe2\x82\xac\n\\\"\x7f", 300)});
  cases.push_back({"embedded NUL", std::string("a\0b", 3)});
  return cases;
}

TEST(AsciiJson, EveryTextIsWrittenByteForByteAsTheDumpWritesIt) {
  for (const auto& c : text_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(Json(c.text)), dumped(Json(c.text)));
    Json keyed = Json::object();
    // The text serves as key and value, as keys need the same escaping.
    keyed[c.text] = c.text;
    EXPECT_EQ(written(keyed), dumped(keyed));
  }
}

TEST(AsciiJson, AppendsAfterWhatTheBufferHolds) {
  std::string out = "kept";
  append_ascii_json(out, Json("caf\xc3\xa9"));
  // The old content must stay in front, untouched; the two bytes of the accented letter become one
  // escape.
  EXPECT_EQ(out, "kept\"caf\\u00e9\"");
}

struct InvalidCase {
  const char* name;
  std::string text;
};

TEST(AsciiJson, InvalidUtf8FailsWithTheDumpsError) {
  // Covers a lead byte without its continuation, a continuation without a lead, overlong forms,
  // surrogates and values beyond the last code point. The last row puts the bad byte after more
  // than 512 valid ones.
  const std::vector<InvalidCase> cases = {
      {"lone continuation", "\x80"},
      {"last continuation", "\xbf"},
      {"2-byte lead at the end", "ab\xc3"},
      {"2-byte lead before ASCII",
       "\xc3"
       "A"},
      {"3-byte cut short", "\xe2\x82"},
      {"3-byte, bad last",
       "\xe2\x82"
       "A"},
      {"4-byte cut short", "\xf0\x9f\x98"},
      {"4-byte, bad third",
       "\xf0\x9f"
       "A\x80"},
      {"overlong C0", "\xc0\x80"},
      {"overlong C1", "\xc1\xbf"},
      {"overlong 3-byte", "\xe0\x9f\xbf"},
      {"overlong 4-byte", "\xf0\x8f\xbf\xbf"},
      {"high surrogate", "\xed\xa0\x80"},
      {"low surrogate", "\xed\xbf\xbf"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"F5 lead", "\xf5\x80\x80\x80"},
      {"FE", "\xfe"},
      {"FF", "\xff"},
      {"after a long valid run", std::string(600, 'a') + "\xc3\xa9\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    try {
      dumped(Json(c.text));
      ADD_FAILURE() << "the dump accepted it";
    } catch (const Json::exception& error) {
      // The wanted message is taken from the library at run time, so the test does not depend on
      // its wording.
      expected = error.what();
    }
    try {
      // The bad text now follows a valid string in an array, yet the message must be the same as
      // for the text alone.
      written(Json::array({"ok", c.text}));
      ADD_FAILURE() << "no error";
    } catch (const Json::exception& error) {
      EXPECT_EQ(error.what(), expected);
    }
  }
}

TEST(AsciiJson, EveryKindOfValueIsWrittenAsTheDumpWritesIt) {
  const double inf = std::numeric_limits<double>::infinity();
  // The keys are added out of alphabetical order, so a writer that ordered them differently from
  // the dump would fail.
  Json ordered = Json::object();
  ordered["z"] = 1;
  ordered["a"] = Json::array({Json::object(), Json::array(), nullptr});
  ordered["m"] = {{"deeper", {{"x", "\xc3\xa9"}}}};
  // Includes the ends of the signed and unsigned 64-bit ranges, negative zero, the largest and
  // smallest positive doubles, and NaN and the infinities, which JSON has no number for.
  const std::vector<Json> values = {nullptr,
                                    true,
                                    false,
                                    0,
                                    -1,
                                    42,
                                    std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max(),
                                    std::numeric_limits<std::uint64_t>::max(),
                                    0.0,
                                    -0.0,
                                    1.5,
                                    0.1,
                                    -2.5e-8,
                                    1e15,
                                    1e16,
                                    1e20,
                                    123456789.125,
                                    1.7976931348623157e308,
                                    5e-324,
                                    std::nan(""),
                                    inf,
                                    -inf,
                                    Json::object(),
                                    Json::array(),
                                    ordered,
                                    Json::array({1, "two", 3.0, Json::array({false})}),
                                    Json::binary({1, 2, 3}, 7)};
  for (const auto& value : values) {
    SCOPED_TRACE(dumped(value));
    EXPECT_EQ(written(value), dumped(value));
  }
}

// Two levels around "1" give [[1]].
std::string nested_arrays(int levels, const std::string& inside = "") {
  return std::string(static_cast<std::size_t>(levels), '[') + inside +
         std::string(static_cast<std::size_t>(levels), ']');
}

// Two levels give {"k":{"k":0}}; the innermost number is not a level.
std::string nested_objects(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"k\":";
  text += "0";
  for (int i = 0; i < levels; ++i) text += "}";
  return text;
}

// Alternates objects and arrays; every string holds brackets and escaped quotes that must not count.
std::string nested_mixed_with_bracket_strings(int levels) {
  std::string text;
  // Even levels open an object with a key, odd ones an array with a first string. A scanner that
  // mistook an escaped quote for the end of a string would count the brackets after it.
  for (int i = 0; i < levels; ++i) text += i % 2 == 0 ? R"({"[[{\"}":)" : R"([ "]]\\[[{{\"", )";
  text += R"("[[[[{{{{\\\"")";
  // Closes from the inside out, so each level meets the bracket that its own parity opened.
  for (int i = levels - 1; i >= 0; --i) text += i % 2 == 0 ? "}" : "]";
  return text;
}

struct DepthCase {
  std::string name;
  std::string text;
  bool too_deep;
};

TEST(ParseJson, NestingUpToTheLimitIsAcceptedOneLevelMoreIsRefused) {
  std::vector<DepthCase> cases;
  for (int levels : {kMaxJsonDepth - 1, kMaxJsonDepth, kMaxJsonDepth + 1}) {
    const std::string n = std::to_string(levels);
    // The limit itself is still accepted; the first refused depth is one above it.
    const bool too_deep = levels > kMaxJsonDepth;
    cases.push_back({n + " empty arrays", nested_arrays(levels), too_deep});
    cases.push_back({n + " arrays around a number", nested_arrays(levels, "1"), too_deep});
    cases.push_back({n + " arrays around a bracket string", nested_arrays(levels, R"("[[[\"[")"), too_deep});
    cases.push_back({n + " objects", nested_objects(levels), too_deep});
    cases.push_back({n + " mixed, bracket strings", nested_mixed_with_bracket_strings(levels), too_deep});
  }
  cases.push_back({"brackets only inside a string", "[\"" + std::string(5000, '[') + "\"]", false});
  cases.push_back({"brackets only inside a key", "{\"" + std::string(5000, '{') + "\":1}", false});
  // Each sibling is one level short of the limit and the outer array brings it exactly there. A
  // counter that did not go down at a closing bracket would refuse this text. The final 0 follows
  // the last comma.
  cases.push_back(
      {"siblings do not add up", "[" + repeated(nested_arrays(kMaxJsonDepth - 1) + ",", 3) + "0]", false});
  // The text is complete and well formed, so its depth is the one reason to refuse it.
  cases.push_back({"far too deep", nested_arrays(200000), true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.too_deep) {
      EXPECT_THROW(parse_json(c.text), JsonTooDeep);
    } else {
      EXPECT_EQ(dumped(parse_json(c.text)), dumped(Json::parse(c.text)));
    }
  }
}

TEST(ParseJson, BuildsTheValueJsonParseBuilds) {
  std::string many = "[";
  // Makes 300 objects of 20 keys, each holding a small array with an empty object: 6000 arrays in
  // one text.
  for (int i = 0; i < 300; ++i) {
    if (i > 0) many += ",";
    many += "{";
    for (int k = 0; k < 20; ++k)
      many += (k > 0 ? ",\"k" : "\"k") + std::to_string(k) + "\":[" + std::to_string(i) + ",{}]";
    many += "}";
  }
  many += "]";
  const std::vector<std::string> texts = {
      R"( {"b": 1, "a": [true, false, null], "c": {"d": -0.5e3, "e": "\u00e9\ud83d\ude00"}} )",
      R"({"dup": 1, "other": 2, "dup": 3})",
      R"([[], {}, [[{}]], "", 18446744073709551615, -9223372036854775808, 1.0])",
      R"("just a text")",
      "7",
      many,
  };
  for (const auto& text : texts) {
    // The large text is cut to 80 characters to keep failure messages readable.
    SCOPED_TRACE(text.substr(0, 80));
    const Json parsed = parse_json(text);
    const Json expected = Json::parse(text);
    // Equality alone takes 1 and 1.0 for the same number, so the written forms are compared as
    // well.
    EXPECT_EQ(parsed, expected);
    EXPECT_EQ(dumped(parsed), dumped(expected));  // key order and number kinds as well
  }
}

TEST(ParseJson, MalformedTextFailsWithTheParsersError) {
  // Several texts hold a complete value followed by more, such as "[1]]" and "1 2": the parser
  // must go on to the end of the text, not stop after the first value. Others break inside a
  // string, with a raw line break or an invalid byte.
  const std::vector<std::string> texts = {
      "", "{", "[1,]", "{} x", "{\"a\" 1}", "\"\xff\"", "\"\xc3\"", "\"a\nb\"", "nul", "[1]]", "1 2",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    std::string expected;
    try {
      const Json accepted = Json::parse(text);
      ADD_FAILURE() << "Json::parse accepted it";
    } catch (const Json::exception& error) {
      // As with the writer, the library supplies the message that parse_json() has to repeat.
      expected = error.what();
    }
    try {
      const Json accepted = parse_json(text);
      ADD_FAILURE() << "no error";
    } catch (const Json::exception& error) {
      EXPECT_EQ(error.what(), expected);
    }
  }
}

}  // namespace
}  // namespace korvalith
