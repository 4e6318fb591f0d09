/*
 * Checks the decoders that turn a parsed server message into typed values. The envelope is split
 * into its event, payload and connection id; an authentication reply becomes an accepted or a
 * refused record; an error payload yields an optional reason. The authentication and error tests
 * run tables of JSON text, while the envelope test builds its messages directly. Unusable
 * authentication replies and envelopes throw, whereas an unusable error payload gives no reason.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "korvalith/client/connection/server_message_decode.hpp"
#include "korvalith/util/errors.hpp"

namespace {

using korvalith::Json;
using namespace korvalith::client::connection;

// A row fills at most one of ids and reason. The loop looks at ids first, so a row with both would
// never have its reason compared.
struct ResponseCase {
  const char* payload;
  // Accepted: the ids; refused: the reason; neither: the message is refused with an error.
  std::optional<std::pair<std::int64_t, std::int64_t>> ids;
  std::optional<std::string> reason;
};

// Success goes by truthiness, not by type: 1, "yes" and the non-empty list [0] accept, while 0,
// "", [] and {} refuse. A missing "success" is an error, not a refusal. Ids may be whole floats or
// padded text (" 7 " gives 7), but 4711.5 and 1e300 throw.
TEST(ServerMessageDecode, AuthenticateResponseReadsSuccessIdsAndReason) {
  const ResponseCase cases[] = {
      {R"({"success":true,"accountId":4711,"id":12})", {{4711, 12}}, {}},
      {R"({"success":1,"accountId":4711.0,"id":"12"})", {{4711, 12}}, {}},
      {R"({"success":"yes","accountId":" 7 ","id":-3})", {{7, -3}}, {}},
      {R"({"success":[0],"accountId":1,"id":2})", {{1, 2}}, {}},
      {R"({"success":false,"errorMessage":"bad key"})", {}, "failed to authenticate because \"bad key\""},
      {R"({"success":0,"errorMessage":null})", {}, "failed to authenticate because \"None\""},
      {R"({"success":"","errorMessage":{"code":3}})", {}, "failed to authenticate because \"{\"code\":3}\""},
      {R"({"success":[],"errorMessage":"line\nnext\u0007"})",
       {},
       "failed to authenticate because \"line\\nnext\\x07\""},
      {R"({"success":{},"errorMessage":42})", {}, "failed to authenticate because \"42\""},
      // Malformed: a fraction, NaN-like text, a missing id or reason, a payload that is no object.
      {R"({"success":true,"accountId":4711.5,"id":12})", {}, {}},
      {R"({"success":true,"accountId":"nan","id":12})", {}, {}},
      {R"({"success":true,"accountId":1e300,"id":12})", {}, {}},
      {R"({"success":true,"accountId":1})", {}, {}},
      {R"({"success":false})", {}, {}},
      {R"({"accountId":1,"id":2})", {}, {}},
      {R"([true,1,2])", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Parsed outside the throw check, so a typing error in a row's JSON fails the test instead of
    // passing as a refused message.
    const Json payload = Json::parse(c.payload);
    if (!c.ids && !c.reason) {
      EXPECT_ANY_THROW(authenticate_response(payload));
      continue;
    }
    const auto response = authenticate_response(payload);
    if (c.ids) {
      // Fatal on purpose: std::get on the wrong alternative would throw and hide which row went
      // wrong.
      ASSERT_TRUE(std::holds_alternative<AuthenticateAccepted>(response));
      EXPECT_EQ(std::get<AuthenticateAccepted>(response).account_id, c.ids->first);
      EXPECT_EQ(std::get<AuthenticateAccepted>(response).computer_id, c.ids->second);
    } else {
      ASSERT_TRUE(std::holds_alternative<AuthenticateRefused>(response));
      EXPECT_EQ(std::get<AuthenticateRefused>(response).reason, *c.reason);
    }
  }
}

// A null "message" counts as none here, unlike a null "errorMessage" in an authentication reply,
// which becomes the text "None". Payloads that are no object give no reason and do not throw.
TEST(ServerMessageDecode, ErrorReasonIsTheMessageTextOrItsJson) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"message":"maintenance"})", "maintenance"},
      {R"({"message":{"why":"x"}})", R"({"why":"x"})"},
      {R"({"message":null})", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {R"("just a text")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& [payload, reason] : cases) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(server_error_reason(Json::parse(payload)), reason);
  }
}

TEST(ServerMessageDecode, PartsReferToThePayloadAndRefuseMissingOrWrongFields) {
  const Json message = {{"event", "printjob.new"}, {"payload", {{"id", 1}}}, {"connection_id", "C1"}};
  const auto parts = server_message_parts(message);
  EXPECT_EQ(parts.event, "printjob.new");
  EXPECT_EQ(parts.connection_id, "C1");
  // Compares addresses, not values: the payload is not copied, so the message must outlive the
  // parts taken from it.
  EXPECT_EQ(&parts.payload, &message["payload"]);

  // The connection id is missing here, which gives a KeyError; a message that is no object fails
  // earlier, with an AssertionError.
  EXPECT_THROW(server_message_parts(Json{{"event", "x"}, {"payload", 1}}), korvalith::KeyError);
  EXPECT_THROW(server_message_parts(Json::array()), korvalith::AssertionError);
  EXPECT_ANY_THROW(server_message_parts(Json{{"event", 5}, {"payload", 1}, {"connection_id", "C1"}}));
}

}  // namespace
