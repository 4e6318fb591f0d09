/*
 * Tests the small helpers for ids, clocks, key lookup, call composition, text and payloads, mostly
 * through tables of input and expected result. Each test stands alone; the few types and functions
 * at the top serve the id and type name checks. Many rows sit right at a limit or beside a value
 * that is treated otherwise, so a row that looks redundant usually guards one side of such a
 * border.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "korvalith/util/clocks.hpp"
#include "korvalith/util/compose.hpp"
#include "korvalith/util/json.hpp"
#include "korvalith/util/mapping.hpp"
#include "korvalith/util/text.hpp"
#include "korvalith/util/types.hpp"
#include "korvalith/util/uuid.hpp"

namespace {

using korvalith::Json;

namespace outer::inner {
struct PlainError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A template instance whose argument has namespaces of its own, for the type name test.
template <class T>
struct Wrapped : T {
  using T::T;
};
}  // namespace outer::inner

// 8-4-4-4-12 lower-case hex, version 4, RFC 4122 variant.
bool canonical_v4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    // Refuses both a dash in the wrong place and another character where a dash belongs.
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth, where 8, 9, a
  // and b are the digits whose top two bits are 10.
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(Uuid4, IsCanonicalVersionFourAndDiffersEveryTime) {
  // Well formed but for the 1 at index 14, which shows that the checker can say no.
  EXPECT_FALSE(canonical_v4("123e4567-e89b-12d3-a456-426614174000"));  // version 1
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = korvalith::uuid4();
    ASSERT_TRUE(canonical_v4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Clocks, NeverGoBackAndAdvance) {
  double m0 = korvalith::monotonic();
  double p0 = korvalith::perf_counter();
  double m1 = m0;
  double p1 = p0;
  for (int i = 0; i < 1000; ++i) {
    double m = korvalith::monotonic();
    double p = korvalith::perf_counter();
    // Equal readings are allowed, as two calls may fall within one clock tick.
    ASSERT_GE(m, m1);
    ASSERT_GE(p, p1);
    m1 = m;
    p1 = p;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(korvalith::monotonic() - m0, 0.02);
  EXPECT_GE(korvalith::perf_counter() - p0, 0.019);
}

TEST(Undict, GivesValuesInTheOrderAskedAndFailsOnAMissingKey) {
  // The payload is stored first but asked for second, so the result must follow the order of the
  // arguments.
  Json message = {{"payload", {{"id", 1}}}, {"event", "printjob.status"}, {"extra", true}};
  auto [event, payload] = korvalith::undict(message, "event", "payload");
  EXPECT_EQ(event, "printjob.status");
  EXPECT_EQ(payload, (Json{{"id", 1}}));
  try {
    // The first key exists, so the error must name the one that is missing, and nothing else.
    korvalith::undict(message, "event", "connection_id");
    FAIL() << "no error";
  } catch (const korvalith::KeyError& error) {
    EXPECT_STREQ(error.what(), "connection_id");
  }
  // A value that is not an object is a wrong argument, not a missing key, and raises another error
  // type.
  EXPECT_THROW(korvalith::undict(Json::array({1, 2}), "event"), korvalith::AssertionError);

  std::map<std::string, int> plain = {{"a", 1}, {"b", 2}};
  auto [b, a] = korvalith::undict(plain, "b", "a");
  EXPECT_EQ(b, 2);
  EXPECT_EQ(a, 1);
  EXPECT_THROW(korvalith::undict(plain, "c"), korvalith::KeyError);
}

TEST(Undict, ByReferenceGivesTheValuesInPlaceAndFailsAlike) {
  const Json message = {{"payload", {{"id", 1}}}, {"event", "printjob.status"}};
  auto [event, payload] = korvalith::undict_ref(message, "event", "payload");
  EXPECT_EQ(event.get(), "printjob.status");
  // Equal addresses prove that the reference points into message, which therefore has to outlive
  // it.
  EXPECT_EQ(&payload.get(), &message["payload"]) << "no copy";
  try {
    korvalith::undict_ref(message, "event", "connection_id");
    FAIL() << "no error";
  } catch (const korvalith::KeyError& error) {
    EXPECT_STREQ(error.what(), "connection_id");
  }
  EXPECT_THROW(korvalith::undict_ref(Json::array({1, 2}), "event"), korvalith::AssertionError);
}

TEST(Compose, CallsTheInnerCallFirstThenFunctionsFromRightToLeft) {
  std::string trace;
  auto read = [&trace](int n) {
    trace += "read" + std::to_string(n) + " ";
    return n * 10;
  };
  auto header = [&trace](int v) {
    trace += "header ";
    return v + 1;
  };
  auto message = [&trace](int v) {
    trace += "message ";
    return "got " + std::to_string(v);
  };
  // The tuple holds the inner function and its argument: read(8) gives 80, header makes it 81, and
  // message turns that into text.
  auto protocol = korvalith::compose(message, header, std::make_tuple(read, 8));
  EXPECT_EQ(protocol(), "got 81");
  EXPECT_EQ(trace, "read8 header message ");
  // With no outer functions, the result is that of the inner call.
  EXPECT_EQ(korvalith::compose(std::make_tuple([] { return 5; }))(), 5);
}

TEST(Compose, AStatefulCallableGivenByReferenceIsSharedBetweenItsUses) {
  // A reader that hands out consecutive positions of one stream, used twice as in a frame reader.
  struct Reader {
    int position = 0;
    int operator()(int n) {
      int at = position;
      position += n;
      return at;
    }
  } reader;
  auto body_length = [](int /*header_at*/) { return 4; };
  // std::ref makes both uses advance the same position. The first call moves it from 0 to 8 and
  // then 12, the second to 20 and then 24.
  auto protocol = korvalith::compose(std::ref(reader), body_length, std::make_tuple(std::ref(reader), 8));
  EXPECT_EQ(protocol(), 8);   // header at 0 (8 bytes), body read from 8
  EXPECT_EQ(protocol(), 20);  // header at 12 (after the 4-byte body), body from 20
  EXPECT_EQ(reader.position, 24);
}

TEST(FormatDuration, ShowsTheLargestUnitsThatApply) {
  // 59.9996 is rounded to milliseconds before it is split into units; otherwise it would read
  // 60.000s. 90061.001 is 86400 + 3600 + 60 + 1.001, one of each unit.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.000s"},     {0.25, "0.250s"},       {59.9996, "1m 0.000s"},
      {65.5, "1m 5.500s"}, {3725, "1h 2m 5.000s"}, {90061.001, "1d 1h 1m 1.001s"},
      {-2.5, "-2.500s"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(korvalith::format_duration(seconds), text) << seconds;
}

TEST(Boolval, ReadsTheUsualWordsAndFallsBackOtherwise) {
  struct Case {
    std::string text;
    bool fail_to;
    bool expected;
  };
  // For words that are recognised, fail_to is the opposite of the expected value, so falling back
  // cannot pass for reading the word.
  const std::vector<Case> cases = {
      {"true", false, true}, {"True", false, true},  {" YES ", false, true},  {"on", false, true},
      {"1", false, true},    {"false", true, false}, {"No", true, false},     {"off", true, false},
      {"0", true, false},    {"maybe", true, true},  {"maybe", false, false}, {"", true, true},
      {"2", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(korvalith::boolval(c.text, c.fail_to), c.expected) << "'" << c.text << "'";
  EXPECT_TRUE(korvalith::boolval("garbage"));  // fail_to defaults to true
}

TEST(IsInt, AcceptsSignedDecimalsOnly) {
  // Spaces around the number are accepted, and so are 20 digits that no 64-bit integer can hold:
  // the form is judged, not the range.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0", true},    {"8080", true},  {"-3", true},
      {"+7", true},   {" 42 ", true},  {"99999999999999999999", true},
      {"", false},    {"-", false},    {"4.5", false},
      {"1e3", false}, {"0x10", false}, {"12a", false},
      {"a12", false},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(korvalith::is_int(text), expected) << "'" << text << "'";
}

}  // namespace

namespace {

// The name the framework and the threads log before a failure's message.
TEST(ExceptionTypeName, ShowsTheClassWithoutItsNamespaces) {
  EXPECT_EQ(korvalith::exception_type_name(korvalith::TimeoutError("x")), "TimeoutError");
  EXPECT_EQ(korvalith::exception_type_name(std::logic_error("x")), "logic_error");
  EXPECT_EQ(korvalith::exception_type_name(outer::inner::PlainError("x")), "PlainError");
  // Only the outer name loses its namespaces; the template argument keeps them.
  EXPECT_EQ(korvalith::exception_type_name(outer::inner::Wrapped<outer::inner::PlainError>("x")),
            "Wrapped<(anonymous namespace)::outer::inner::PlainError>");
}

TEST(Utf8, StrictCheckCharacterCountAndRepair) {
  // Text from the system is repaired with one U+FFFD per byte that starts no valid sequence.
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::string repaired;
  };
  // Repair works per byte, not per sequence: the two bytes of a euro sign cut short become two
  // replacement characters. The surrogate and the overlong forms have the usual bit layout but are
  // still invalid.
  const Case cases[] = {
      {"ASCII and every sequence length", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true,
       "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"overlong two bytes", "\xc0\xaf", false, r + r},
      {"overlong three bytes", "\xe0\x80\xaf", false, r + r + r},
      {"surrogate", "\xed\xa0\x80", false, r + r + r},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, r + r + r + r},
      {"cut short", "a\xe2\x82", false, "a" + r + r},
      {"lone continuation byte", "\x80", false, r},
      {"Latin-1 host name", "pc-m\xfcller", false, "pc-m" + r + "ller"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(korvalith::is_utf8(c.text), c.valid);
    EXPECT_EQ(korvalith::to_valid_utf8(c.text), c.repaired);
    EXPECT_TRUE(korvalith::is_utf8(korvalith::to_valid_utf8(c.text)));
  }
  // One character of each length, 1 + 2 + 3 + 4 = 10 bytes, counts as 4.
  EXPECT_EQ(korvalith::utf8_length("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), 4u);
  EXPECT_EQ(korvalith::utf8_length(""), 0u);
}

TEST(ToInt, ReadsWhatIsIntAcceptsWhenItFits) {
  // The 20-digit number passes is_int() but does not fit, so it gives no value instead of a
  // clipped one.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {" +42 ", 42},
      {"-3", -3},
      {"9223372036854775807", INT64_MAX},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"4.5", std::nullopt},
      {"80a", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(korvalith::to_int(text), expected) << "'" << text << "'";
}

// Case changes touch the 52 ASCII letters only: UTF-8 bytes, digits and signs pass through, so
// a computer name or a header value keeps its other characters whatever the locale says.
TEST(AsciiCase, ChangesAndComparesAsciiLettersOnly) {
  // The characters @, [, ` and { are the direct neighbours of the two letter ranges, so a range
  // that is one too wide would change them.
  const std::string mixed = "Az-09_\xc3\xa9\xc3\x89@[`{";
  EXPECT_EQ(korvalith::ascii_lower(mixed), "az-09_\xc3\xa9\xc3\x89@[`{");
  EXPECT_EQ(korvalith::ascii_upper(mixed), "AZ-09_\xc3\xa9\xc3\x89@[`{");
  // The last three pairs differ just in bit 0x20, as the two cases of a letter do; a comparison
  // that ignored that bit everywhere would call them equal.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"Content-Type", "content-type", true},
      {"HTTPS", "https", true},
      {"", "", true},
      {"http", "https", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\xa9", "\xc3\x89", false},
  };
  for (const auto& [a, b, equal] : cases) EXPECT_EQ(korvalith::iequals_ascii(a, b), equal) << a << " / " << b;
}

// A shared JSON value reads as a Json in place, so a receiver takes either without copying.
TEST(PayloadAs, ReadsASharedJsonInPlaceAndNamesTheExpectedTypeOtherwise) {
  const auto shared = std::make_shared<const Json>(Json{{"k", 1}});
  const korvalith::Payload payload = korvalith::SharedJson(shared);
  // Comparing addresses shows that the shared value itself is read, not a copy.
  EXPECT_EQ(&korvalith::payload_as<Json>(payload), shared.get());
  EXPECT_EQ(korvalith::payload_as<korvalith::SharedJson>(payload), shared);
  const korvalith::Payload owned = Json{{"k", 1}};
  EXPECT_EQ(korvalith::payload_as<Json>(owned), *shared);

  struct Case {
    korvalith::Payload payload;
    std::string shown;
  };
  // A null shared pointer is refused with its type name rather than dereferenced, and an empty
  // payload is shown as None.
  const std::vector<Case> cases = {{korvalith::SharedJson(), "std::shared_ptr<"}, {5, "int"}, {{}, "None"}};
  for (const auto& c : cases) {
    try {
      korvalith::payload_as<Json>(c.payload);
      ADD_FAILURE() << c.shown << " read as a Json";
    } catch (const korvalith::AssertionError& error) {
      const std::string text = error.what();
      // rfind() from position 0 tests for a prefix; the rest of the library's type name is left
      // open.
      EXPECT_EQ(text.rfind("payload is not nlohmann::", 0), 0u) << text;
      EXPECT_NE(text.find(" but " + c.shown), std::string::npos) << text;
    }
  }
}

TEST(ValueSpelling, NoneAndTheFlagsAreSpelledAlike) {
  EXPECT_STREQ(korvalith::bool_text(true), "True");
  EXPECT_STREQ(korvalith::bool_text(false), "False");
  // An absent value and an empty string must stay apart: the first is None, the second stays
  // empty.
  EXPECT_EQ(korvalith::text_or_none(std::optional<std::string>()), "None");
  EXPECT_EQ(korvalith::text_or_none(std::optional<std::string>("")), "");
  EXPECT_EQ(korvalith::text_or_none(std::optional<bool>()), "None");
  EXPECT_EQ(korvalith::text_or_none(std::optional<bool>(false)), "False");
  struct Case {
    Json value;
    std::string words;
    std::string json;
  };
  // The two spellings differ just for a flag at the top level. Null is None in both, and a flag or
  // null inside an array or object keeps its JSON form.
  const std::vector<Case> cases = {
      {Json("a \"b\""), "a \"b\"", "a \"b\""},
      {Json(nullptr), "None", "None"},
      {Json(true), "True", "true"},
      {Json(false), "False", "false"},
      {Json(443), "443", "443"},
      {Json(1.5), "1.5", "1.5"},
      {Json::array({1, nullptr}), "[1,null]", "[1,null]"},
      {Json{{"k", true}}, "{\"k\":true}", "{\"k\":true}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(korvalith::json_text(c.value), c.words) << c.value.dump();
    EXPECT_EQ(korvalith::json_text(c.value, korvalith::FlagSpelling::json), c.json) << c.value.dump();
  }
}

}  // namespace
