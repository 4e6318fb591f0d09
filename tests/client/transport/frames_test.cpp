/*
 * Checks the wire format in both directions: a frame is an 8-byte header, with a four-byte length
 * between two delimiter pairs, followed by a compact ASCII JSON body holding type and payload.
 * frame_message returns header and body apart, frame_message_into replaces the contents of a
 * buffer, and append_frame adds to it; the tests hold the last two against the first. make_header
 * and read_header are tested as inverses, and read_message on good bodies, malformed ones and ones
 * nested too deep. Expected bytes are mostly written out by hand, so a change of format fails
 * here.
 */
#include "korvalith/client/transport/frames.hpp"
#include "korvalith/util/json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvalith::client::transport {
namespace {

// Copies byte for byte with no decoding, so comparing texts compares the exact bytes.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(FrameMessage, HeartbeatIsThe33ByteBodyWithItsHeader) {
  Frame frame = frame_message("HEARTBEAT", Json::array());
  EXPECT_EQ(text(frame.body), R"({"type":"HEARTBEAT","payload":[]})");
  // 7B 28 is "{(", 29 7D is ")}", and the four bytes between them are the body length: 0x21 = 33.
  EXPECT_EQ(frame.header, (Bytes{0x7B, 0x28, 0x00, 0x00, 0x00, 0x21, 0x29, 0x7D}));
}

struct BodyCase {
  const char* name;
  Json payload;
  std::string expected_body;
};

TEST(FrameMessage, BodiesAreCompactPureAsciiAndKeepKeyOrder) {
  // Neither b, a here nor z, m below is in alphabetical order, so an object type that sorted its
  // keys would fail the first two rows.
  Json ordered = Json::object();
  ordered["b"] = 1;
  ordered["a"] = 2;
  Json nested = Json::object();
  nested["z"] = Json::array({1, "x", nullptr, true});
  nested["m"] = {{"y", 1.5}};
  // The surrogate pair comes from U+1F600: less 0x10000 it is 0xF600, whose upper ten bits 0x3D
  // give D83D and whose lower ten bits 0x200 give DE00.
  const std::vector<BodyCase> cases = {
      {"key order kept", ordered, R"({"type":"t","payload":{"b":1,"a":2}})"},
      {"nested, no blanks", nested, R"({"type":"t","payload":{"z":[1,"x",null,true],"m":{"y":1.5}}})"},
      {"latin small e acute", "caf\xc3\xa9", R"({"type":"t","payload":"caf\u00e9"})"},
      {"above U+FFFF as surrogate pair", "\xf0\x9f\x98\x80", R"({"type":"t","payload":"\ud83d\ude00"})"},
      {"two-character escapes", "\"\\\b\f\n\r\t", R"({"type":"t","payload":"\"\\\b\f\n\r\t"})"},
      {"other control characters", std::string("\x01\x1f\x7f", 3),
       R"({"type":"t","payload":"\u0001\u001f\u007f"})"},
      {"slash is not escaped", "a/b", R"({"type":"t","payload":"a/b"})"},
      {"euro sign lower-case hex", "\xe2\x82\xac", R"({"type":"t","payload":"\u20ac"})"},
      {"number", 42, R"({"type":"t","payload":42})"},
      {"null", nullptr, R"({"type":"t","payload":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame = frame_message("t", c.payload);
    EXPECT_EQ(text(frame.body), c.expected_body);
    // The range ends at 0x7E, so DEL (0x7F) has to be escaped as well, although it is ASCII.
    for (auto b : frame.body) EXPECT_TRUE(b >= 0x20 && b <= 0x7E) << int(b);
    EXPECT_EQ(read_header(frame.header), frame.body.size());
  }
}

TEST(FrameMessage, TypeComesFirstAndNonAsciiTypeIsEscaped) {
  Frame frame = frame_message("\xc3\xa9v", Json::object());
  EXPECT_EQ(text(frame.body), R"({"type":"\u00e9v","payload":{}})");
}

TEST(FrameMessage, InvalidUtf8InPayloadIsAValueError) {
  EXPECT_THROW(frame_message("t", std::string("\xff\xfe")), ValueError);
}

TEST(FrameMessage, RoundTripsThroughReadMessage) {
  Json payload = {{"id", 7}, {"status", "ok"}, {"message", "na\xc3\xafve \xf0\x9f\x96\xa8"}};
  Frame frame = frame_message("printjob.status", payload);
  DecodedMessage decoded = read_message(frame.body);
  EXPECT_EQ(decoded.type, "printjob.status");
  EXPECT_EQ(decoded.payload, payload);
  EXPECT_EQ(decoded.payload.begin().key(), "id");
  // data holds the body as received, not a new dump of the parsed payload.
  EXPECT_EQ(decoded.data, frame.body);
}

// The body is the text of the outer object dumped compact and ASCII-only, as it always was; one
// buffer reused across messages of falling and rising size holds exactly each message's frame.
TEST(FrameMessageInto, ReusedBufferHoldsHeaderAndBodyOfEachMessage) {
  Json listing = Json::array();
  // Forty entries make a frame far longer than the heartbeat that follows, so the reused buffer
  // has to shrink and then grow again.
  for (int i = 0; i < 40; ++i) {
    listing.push_back({{"name", "Laser \xe2\x80\x9c" + std::to_string(i) + "\xe2\x80\x9d"},
                       {"toner", 0.41},
                       {"dpi", {300, 600}},
                       {"path", "a/b\\c\t"}});
  }
  const std::vector<std::pair<Json, Json>> messages = {{"list.printers", listing},
                                                       {"HEARTBEAT", Json::array()},
                                                       {"printjob.status", {{"id", 7}, {"status", "ok"}}},
                                                       {"list.printers", listing}};
  std::string buffer = "left over from before";
  for (const auto& [type, payload] : messages) {
    SCOPED_TRACE(type.get<std::string>());
    frame_message_into(buffer, type, payload);
    // Builds the expected body by another route. In the dump call, -1 asks for no line breaks or
    // indentation and true escapes whatever is not ASCII.
    Json outer = Json::object();
    outer["type"] = type;
    outer["payload"] = payload;
    const std::string body = outer.dump(-1, ' ', true);
    Frame frame = frame_message(type, payload);
    EXPECT_EQ(text(frame.body), body);
    EXPECT_EQ(buffer, text(frame.header) + body);
    EXPECT_EQ(read_header(frame.header), body.size());
  }
}

TEST(FrameMessageInto, InvalidUtf8IsAValueErrorAndLeavesNoFrame) {
  std::string buffer = "left over from before";
  // C3 starts a two-byte character that never ends. The buffer must come back empty, so neither
  // the old contents nor half a frame could be sent by mistake.
  EXPECT_THROW(frame_message_into(buffer, "t", {{"k", std::string("ok\xc3")}}), ValueError);
  EXPECT_TRUE(buffer.empty());
}

// Frames appended one after another are the frames of each message, back to back; one that cannot
// be framed leaves what was there.
TEST(AppendFrame, FramesFollowOneAnotherAndAFailureKeepsThoseBefore) {
  const std::vector<std::pair<Json, Json>> messages = {
      {"printjob.status", {{"id", 7}, {"status", "caf\xc3\xa9"}}}, {"HEARTBEAT", Json::array()}};
  std::string buffer;
  std::string expected;
  for (const auto& [type, payload] : messages) {
    append_frame(buffer, type, payload);
    const Frame frame = frame_message(type, payload);
    expected += text(frame.header) + text(frame.body);
    EXPECT_EQ(buffer, expected);
  }
  // Unlike frame_message_into, a failure here takes back only the unfinished frame; the two
  // complete ones before it stay ready to send.
  EXPECT_THROW(append_frame(buffer, "t", {{"k", std::string("ok\xc3")}}), ValueError);
  EXPECT_EQ(buffer, expected);
}

struct HeaderCase {
  Bytes header;
  std::uint32_t length;
};

TEST(MakeAndReadHeader, LengthsAreBigEndian) {
  // The row 01 02 03 04 has four different bytes, so a swapped order cannot pass: it must read as
  // 0x01020304. The last row is the largest length four bytes can hold.
  const std::vector<HeaderCase> cases = {
      {{0x7B, 0x28, 0, 0, 0, 0, 0x29, 0x7D}, 0},
      {{0x7B, 0x28, 0, 0, 1, 0, 0x29, 0x7D}, 256},
      {{0x7B, 0x28, 0, 0, 0, 0x21, 0x29, 0x7D}, 33},
      {{0x7B, 0x28, 0x01, 0x02, 0x03, 0x04, 0x29, 0x7D}, 0x01020304},
      {{0x7B, 0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0x29, 0x7D}, 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(read_header(c.header), c.length);
    EXPECT_EQ(make_header(c.length), c.header);
  }
}

// 4294967296 is 2^32, one more than fits; cut to 32 bits it would become 0 and announce an empty
// body.
TEST(MakeHeader, RefusesSizesBeyond32Bits) { EXPECT_THROW(make_header(4294967296ULL), ValueError); }

struct BadHeaderCase {
  const char* name;
  Bytes header;
  std::string message;
};

TEST(ReadHeader, BadDelimitersNameTheFourCharactersRead) {
  // The message shows the first two and the last two bytes, with control characters escaped and E9
  // shown as the character U+00E9. With three bytes the pairs overlap: 7B 28 29 gives "{(" and
  // then "()".
  const std::vector<BadHeaderCase> cases = {
      {"HTTP reply", bytes("HTTP/1\r\n"), "invalid header: HT\\r\\n"},
      {"NUL byte", {0x7B, 0x28, 0, 0, 0, 1, 0x00, 0x7D}, "invalid header: {(\\x00}"},
      {"swapped", {0x28, 0x7B, 0, 0, 0, 1, 0x29, 0x7D}, "invalid header: ({)}"},
      {"end wrong", {0x7B, 0x28, 0, 0, 0, 1, 0x7D, 0x29}, "invalid header: {(})"},
      {"high byte", {0xE9, 0x28, 0, 0, 0, 1, 0x29, 0x7D}, "invalid header: \xc3\xa9()}"},
      {"three bytes", {0x7B, 0x28, 0x29}, "invalid header: {(()"},
      {"nothing", {}, "invalid header: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_header(c.header);
      // Reached only if read_header accepted the bytes; without it a missing error would pass
      // unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

// The delimiters are right in both headers, so only the length field is at fault, with three bytes
// in the first and five in the second.
TEST(ReadHeader, WrongLengthFieldSizeIsAValueError) {
  EXPECT_THROW(read_header(Bytes{0x7B, 0x28, 0, 0, 0, 0x29, 0x7D}), ValueError);
  EXPECT_THROW(read_header(Bytes{0x7B, 0x28, 0, 0, 0, 0, 0, 0x29, 0x7D}), ValueError);
}

// EXPECT_THROW needs its exception type at compile time, so the table stores this tag and the
// switch below picks the type.
enum class Expect { Value, Assertion, Type, Key };

struct BadBodyCase {
  const char* name;
  std::string body;
  Expect error;
};

TEST(ReadMessage, RejectsBadBodies) {
  // The member count is checked before the kind of value: a three-element list fails the count, a
  // two-element list passes it and fails as a non-object. Text is counted in characters, so two
  // accented letters in four bytes count as two. Numbers, null and true have no count and are type
  // errors at once.
  const std::vector<BadBodyCase> cases = {
      {"empty body", "", Expect::Value},
      {"not JSON", "{type:1}", Expect::Value},
      {"truncated", R"({"type":"a","payload":)", Expect::Value},
      {"invalid UTF-8", "{\"type\":\"\xff\",\"payload\":1}", Expect::Value},
      {"three members", R"({"type":"a","payload":1,"extra":2})", Expect::Assertion},
      {"one member", R"({"type":"a"})", Expect::Assertion},
      {"number", "5", Expect::Type},
      {"null", "null", Expect::Type},
      {"true", "true", Expect::Type},
      {"two-element list", "[1,2]", Expect::Type},
      {"two-character text", R"("ab")", Expect::Type},
      {"two-character non-ASCII text", "\"\xc3\xa9\xc3\xa9\"", Expect::Type},
      {"three-element list", "[1,2,3]", Expect::Assertion},
      {"two members without type", R"({"kind":"a","payload":1})", Expect::Key},
      {"two members without payload", R"({"type":"a","body":1})", Expect::Key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes body = bytes(c.body);
    switch (c.error) {
      case Expect::Value: EXPECT_THROW(read_message(body), ValueError); break;
      case Expect::Assertion: EXPECT_THROW(read_message(body), AssertionError); break;
      case Expect::Type: EXPECT_THROW(read_message(body), TypeError); break;
      case Expect::Key: EXPECT_THROW(read_message(body), KeyError); break;
    }
  }
}

TEST(ReadMessage, AcceptsMembersInEitherOrderAndReturnsDataUnchanged) {
  // The blanks around the object are there on purpose: data must still contain them.
  Bytes body = bytes(R"( {"payload": {"k": [1]}, "type": "list.printers"} )");
  DecodedMessage decoded = read_message(body);
  EXPECT_EQ(decoded.type, "list.printers");
  EXPECT_EQ(decoded.payload, Json::parse(R"({"k":[1]})"));
  EXPECT_EQ(decoded.data, body);
}

// A peer's deeply nested payload is refused before it is built: copying or printing it would
// overflow the listening thread's stack.
TEST(ReadMessage, RefusesPayloadsNestedTooDeep) {
  // The lists come on top of the outer object, so nested(n) is n + 1 levels deep.
  auto nested = [](int depth) {
    return R"({"type":"a","payload":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_THROW(read_message(bytes(nested(200000))), ValueError);
  EXPECT_THROW(read_message(bytes(nested(kMaxJsonDepth + 2))), ValueError);
  EXPECT_EQ(read_message(bytes(nested(kMaxJsonDepth - 2))).type, "a");
}

// The message object itself is the first level: a payload of 511 nested lists makes 512 levels,
// the most a peer may send.
TEST(ReadMessage, CountsNestingFromTheOuterObject) {
  // The innermost value is the text "]]". Brackets inside a string are not nesting, so a count
  // that took them for closing ones would come out too low and let the last case through.
  auto nested = [](int lists) {
    return R"({"type":"a","payload":)" + std::string(lists, '[') + R"("]]")" + std::string(lists, ']') + "}";
  };
  EXPECT_EQ(read_message(bytes(nested(kMaxJsonDepth - 2))).type, "a");
  // One outer object and 511 lists make exactly 512 levels, which is accepted; one more list makes
  // 513 and is refused.
  EXPECT_EQ(read_message(bytes(nested(kMaxJsonDepth - 1))).type, "a");
  EXPECT_THROW(read_message(bytes(nested(kMaxJsonDepth))), ValueError);
}

}  // namespace
}  // namespace korvalith::client::transport
