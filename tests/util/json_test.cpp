#include "korvalith/util/json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvalith {
namespace {

// What the wire has always carried: nlohmann's compact dump with every non-ASCII character escaped.
std::string dumped(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::strict); }

std::string repeated(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

std::string nested_arrays(int levels, const std::string& inside = "") {
  return std::string(static_cast<std::size_t>(levels), '[') + inside + std::string(static_cast<std::size_t>(levels), ']');
}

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
  for (int i = 0; i < levels; ++i) text += i % 2 == 0 ? R"({"[[{\"}":)" : R"([ "]]\\[[{{\"", )";
  text += R"("[[[[{{{{\\\"")";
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
    const bool too_deep = levels > kMaxJsonDepth;
    cases.push_back({n + " empty arrays", nested_arrays(levels), too_deep});
    cases.push_back({n + " arrays around a number", nested_arrays(levels, "1"), too_deep});
    cases.push_back({n + " arrays around a bracket string", nested_arrays(levels, R"("[[[\"[")"), too_deep});
    cases.push_back({n + " objects", nested_objects(levels), too_deep});
    cases.push_back({n + " mixed, bracket strings", nested_mixed_with_bracket_strings(levels), too_deep});
  }
  cases.push_back({"brackets only inside a string", "[\"" + std::string(5000, '[') + "\"]", false});
  cases.push_back({"brackets only inside a key", "{\"" + std::string(5000, '{') + "\":1}", false});
  cases.push_back({"siblings do not add up", "[" + repeated(nested_arrays(kMaxJsonDepth - 1) + ",", 3) + "0]", false});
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
  for (int i = 0; i < 300; ++i) {
    if (i > 0) many += ",";
    many += "{";
    for (int k = 0; k < 20; ++k) many += (k > 0 ? ",\"k" : "\"k") + std::to_string(k) + "\":[" + std::to_string(i) + ",{}]";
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
    SCOPED_TRACE(text.substr(0, 80));
    const Json parsed = parse_json(text);
    const Json expected = Json::parse(text);
    EXPECT_EQ(parsed, expected);
    EXPECT_EQ(dumped(parsed), dumped(expected));  // key order and number kinds as well
  }
}

TEST(ParseJson, MalformedTextFailsWithTheParsersError) {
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
