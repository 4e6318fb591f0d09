/*
 * Drives the development service as a client would, over its message connection and over HTTP, and
 * compares both the replies and what the service recorded. On the connection the service speaks
 * first with "authentication", the client answers, and heartbeats and requests follow an accepted
 * login; input that breaks the format is kept as a protocol error. Misbehaviour is ordered through
 * setters, which lets a test produce a failure on demand. Tests wait for a reply, a close or a
 * recorded entry before they read the service's records.
 */
#include "dev_service/dev_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "dev_service/frames.hpp"
#include "korvalith/net/base64.hpp"
#include "korvalith/net/http_client.hpp"
#include "korvalith/pycurl_util/pycurl_util.hpp"
#include "support/dev_service_client.hpp"

namespace {

using namespace std::chrono_literals;
using korvalith::Json;
using korvalith::dev_service::Behaviour;
using korvalith::dev_service::DevService;
using korvalith::dev_service::DiscoveryBehaviour;
using korvalith::dev_service::Misbehaviour;
using korvalith::dev_service::Options;
using korvalith::dev_service::Stage;
using korvalith::test::authenticate_payload;
using korvalith::test::DevServiceClient;
using korvalith::test::handshake;

// Shortens the heartbeat interval so that tests meet heartbeats soon, and sets the second e-mail
// that the table of refusals logs in with.
Options fast_options() {
  Options o;
  o.heartbeat_interval = 0.2;
  o.key_only_email = "key-only@korvalith.example";
  return o;
}

TEST(DevServiceHandshake, AsksForTheSystemInformationAfterTheHandshakeWhenTold) {
  Options o = fast_options();
  o.ask_system_info_on_handshake = true;
  DevService service(o);
  service.start();
  DevServiceClient client(service);
  EXPECT_EQ(handshake(client, o.email, o.client_key)["success"], true);
  // No ask_system_info() call is made here: the request must follow from the option alone.
  EXPECT_EQ(client.read().first, "discover.systemInfo");
}

korvalith::net::HttpResponse get(const DevService& service, const std::string& path,
                                 korvalith::net::HttpHeaders headers = {}) {
  korvalith::net::HttpOptions options;
  // The service's certificate comes from its own CA, so the client must be told to accept that CA
  // or the TLS handshake fails.
  options.trust.ca_file = service.ca_file();
  return korvalith::net::http_get(service.base_url() + path, headers, 5, options);
}

TEST(DevServiceHandshake, AcceptsTheConfiguredCredentialsAndRecordsTheMessage) {
  DevService service(fast_options());
  service.start();
  DevServiceClient client(service);
  Json reply = handshake(client, service.options().email, service.options().client_key);
  EXPECT_EQ(reply, (Json{{"success", true}, {"accountId", 4711}, {"id", 42}}));
  // The reply reaches the client on its own path, so the test waits for the service to count the
  // handshake before it reads the records.
  ASSERT_TRUE(service.wait_for_handshakes(1, 2s));
  auto attempts = service.auth_attempts();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_TRUE(attempts[0].accepted);
  // Connections are numbered from 1 in the order of arrival.
  EXPECT_EQ(attempts[0].connection, 1);
  auto message = service.wait_for_message("authenticate", 2s);
  ASSERT_TRUE(message);
  // The recorded body is the bytes as sent: compact, keys in order.
  EXPECT_EQ(message->body,
            Json({{"type", "authenticate"},
                  {"payload", authenticate_payload(service.options().email, service.options().client_key)}})
                .dump());
  EXPECT_TRUE(service.protocol_errors().empty());
}

TEST(DevServiceHandshake, RefusesWhatBreaksTheRules) {
  DevService service(fast_options());
  service.start();
  const auto& o = service.options();
  struct Case {
    const char* name;
    std::function<Json()> payload;
    bool accepted;
    bool protocol_error;
  };
  // Builds a payload that is right but for one value. The key and the value are copied into the
  // inner function because they are gone once changed() returns; o is used by reference and
  // outlives the table.
  auto changed = [&](const char* key, Json value) {
    return [&, key, value] {
      Json p = authenticate_payload(o.email, o.client_key);
      p[key] = value;
      return p;
    };
  };
  // The two flags are independent: wrong credentials in a well-formed payload are refused without
  // a protocol error, while a wrong type, order or set of keys is refused and recorded as one. "Id
  // 4711" is accepted because 4711 is the account id of this service; "Id 4712" names another
  // account.
  std::vector<Case> cases = {
      {"wrong client key", changed("clientKey", "other-key"), false, false},
      {"wrong e-mail", changed("email", "someone@else.example"), false, false},
      {"key-only e-mail with the key", changed("email", "key-only@korvalith.example"), true, false},
      {"learned e-mail of a key-only login with the key", changed("email", "Id 4711"), true, false},
      {"learned e-mail with another key",
       [&] {
         // The second pair of parentheses runs the builder at once, so that the payload can be
         // changed a second time.
         Json p = changed("email", "Id 4711")();
         p["clientKey"] = "other-key";
         return p;
       },
       false, false},
      {"another account's id as e-mail", changed("email", "Id 4712"), false, false},
      {"client key not a text", changed("clientKey", 12), false, true},
      {"connection id not a UUID", changed("connectionId", "not-a-uuid"), false, true},
      {"inet not an address", changed("inet", "localhost"), false, true},
      {"world id null is allowed", changed("worldUuid", nullptr), true, false},
      {"keys out of order",
       [&] {
         Json p = authenticate_payload(o.email, o.client_key);
         // Json keeps the order of insertion, so q ends up with the same members as p but with
         // computerName in front.
         Json q = Json::object();
         q["computerName"] = p["computerName"];
         for (auto& [k, v] : p.items())
           if (k != "computerName") q[k] = v;
         return q;
       },
       false, true},
      {"a key missing",
       [&] {
         Json p = authenticate_payload(o.email, o.client_key);
         p.erase("edition");
         return p;
       },
       false, true},
      {"an extra key",
       [&] {
         Json p = authenticate_payload(o.email, o.client_key);
         p["extra"] = 1;
         return p;
       },
       false, true},
      {"not an object",
       [] {
         return Json::array({1, 2});
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one service and its errors pile up, so each case looks at the growth rather
    // than at the total.
    size_t errors_before = service.protocol_errors().size();
    DevServiceClient client(service);
    ASSERT_EQ(client.read().first, "authentication");
    client.send("authenticate", c.payload());
    auto [type, reply] = client.read();
    // A refused login still gets a proper response, even when the payload is not an object.
    ASSERT_EQ(type, "authenticate.response");
    EXPECT_EQ(reply["success"], c.accepted) << reply.dump();
    if (!c.accepted) {
      EXPECT_TRUE(reply["errorMessage"].is_string());
    }
    EXPECT_EQ(service.protocol_errors().size() > errors_before, c.protocol_error);
    // The last attempt belongs to this case because the cases connect one after another and the
    // reply has already been read.
    EXPECT_EQ(service.auth_attempts().back().accepted, c.accepted);
  }
}

TEST(DevServiceHandshake, RefusalCanBeOrdered) {
  DevService service(fast_options());
  Behaviour refuse;
  refuse.kind = Misbehaviour::refuse_authentication;
  refuse.refusal_message = "Client key revoked";
  // Ordered before start(), so the first connection already meets it.
  service.set_behaviour(refuse);
  service.start();
  DevServiceClient client(service);
  Json reply = handshake(client, service.options().email, service.options().client_key);
  EXPECT_EQ(reply, (Json{{"success", false}, {"errorMessage", "Client key revoked"}}));
  // A refused login leaves the handshake count alone.
  EXPECT_EQ(service.handshakes(), 0);
}

TEST(DevServiceConnection, SendsHeartbeatsAsksForSystemInfoAndRecordsEveryMessage) {
  DevService service(fast_options());
  service.start();
  DevServiceClient client(service);
  handshake(client, service.options().email, service.options().client_key);
  // The argument lets read() return a heartbeat; the plain calls below expect the next message of
  // another kind, although heartbeats go on arriving.
  EXPECT_EQ(client.read(true).first, "HEARTBEAT");
  // The result is the number of connections reached, here the single client; send_error() and
  // close_connections() below count the same way.
  EXPECT_EQ(service.ask_system_info(), 1);
  EXPECT_EQ(client.read(), (std::pair<std::string, Json>{"discover.systemInfo", Json::object()}));
  client.send("HEARTBEAT", Json::array());
  client.send("list.systemInfo", Json{{"hostname", "h"}, {"é", "ü"}});
  auto message = service.wait_for_message("list.systemInfo", 2s);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, (Json{{"hostname", "h"}, {"é", "ü"}}));
  EXPECT_EQ(message->body, R"({"type":"list.systemInfo","payload":{"hostname":"h","\u00e9":"\u00fc"}})");
  std::vector<std::string> types;
  // Messages of one connection are recorded in the order sent, so once list.systemInfo has been
  // seen the two before it are there too.
  for (const auto& m : service.messages()) types.push_back(m.type);
  EXPECT_EQ(types, (std::vector<std::string>{"authenticate", "HEARTBEAT", "list.systemInfo"}));
  EXPECT_TRUE(service.protocol_errors().empty());
  // A heartbeat must carry an empty list.
  client.send("HEARTBEAT", Json::object());
  // No reply tells the client of this breach, so the test waits on the service's own list.
  ASSERT_TRUE(service.wait_for_protocol_errors(1, 2s));
  ASSERT_EQ(service.protocol_errors().size(), 1u);
  EXPECT_NE(service.protocol_errors()[0].find("HEARTBEAT payload"), std::string::npos);
  // A result of 1 shows that the connection is still open: a wrong heartbeat payload is recorded
  // but does not close it, unlike the broken frames of the next test.
  EXPECT_EQ(service.send_error("going down"), 1);
  EXPECT_EQ(client.read(), (std::pair<std::string, Json>{"error", Json{{"message", "going down"}}}));
  EXPECT_EQ(service.close_connections(), 1);
  EXPECT_TRUE(client.closed_by_peer(2));
}

TEST(DevServiceConnection, ClosesOnFramesThatBreakTheFormat) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Puts a correct header before the body, so that only the body is at fault. The size is in
  // bytes, which keeps the frames with non-ASCII bytes correctly measured.
  auto raw = [](const std::string& body) { return korvalith::dev_service::make_header(body.size()) + body; };
  // Valid JSON is not enough: the body must be compact, pure ASCII and hold exactly type and
  // payload in that order. The expected text is only a part of the recorded error.
  std::vector<Case> cases = {
      {"bad header", "HTTP/1.1 200\r\n", "invalid header: HT"},
      {"not JSON", raw("{nope"), "not UTF-8 JSON"},
      {"not UTF-8", raw("{\"type\":\"a\xff\",\"payload\":1}"), "not UTF-8 JSON"},
      {"blanks in the body", raw(R"({"type": "x", "payload": 1})"), "not compact"},
      {"raw non-ASCII", raw("{\"type\":\"x\",\"payload\":\"\xc3\xa9\"}"), "not compact"},
      {"members swapped", raw(R"({"payload":1,"type":"x"})"), "\"type\" then \"payload\""},
      {"three members", raw(R"({"type":"x","payload":1,"more":2})"), "two members"},
      {"type not a text", raw(R"({"type":1,"payload":1})"), "not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case makes it possible to expect exactly one error and no messages.
    DevService service(fast_options());
    service.start();
    DevServiceClient client(service);
    // The greeting has to be read first, or it would still be waiting in front of the close.
    ASSERT_EQ(client.read().first, "authentication");
    client.send_raw(c.bytes);
    // The close shows that the service has dealt with the frame, so its records can be read next.
    EXPECT_TRUE(client.closed_by_peer(3));
    auto errors = service.protocol_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
    EXPECT_TRUE(service.messages().empty());
  }
}

TEST(DevServiceConnection, MisbehavesAsOrdered) {
  struct Case {
    const char* name;
    Misbehaviour kind;
    Stage stage;
    std::function<void(DevServiceClient&)> check;
  };
  // The bad JSON answer contains zero bytes, so the expected string is given its length, 17: an
  // 8-byte header that announces 9 bytes, then the 9 characters of {not json.
  std::vector<Case> cases = {
      {"bad header at once", Misbehaviour::bad_header, Stage::on_connect,
       [](DevServiceClient& c) { EXPECT_EQ(c.read_raw(8), std::string("HTTP/1\r\n")); }},
      {"bad JSON at once", Misbehaviour::bad_json, Stage::on_connect,
       [](DevServiceClient& c) { EXPECT_EQ(c.read_raw(17), std::string("{(\0\0\0\x09)}{not json", 17)); }},
      {"error at once", Misbehaviour::error_message, Stage::on_connect,
       [](DevServiceClient& c) { EXPECT_EQ(c.read().first, "error"); }},
      {"abrupt close at once", Misbehaviour::abrupt_close, Stage::on_connect,
       [](DevServiceClient& c) { EXPECT_TRUE(c.closed_by_peer(3)); }},
      {"silence at once", Misbehaviour::silence, Stage::on_connect,
       [](DevServiceClient& c) { EXPECT_TRUE(c.silent_for(0.6)); }},
      {"error after the hand-shake", Misbehaviour::error_message, Stage::after_handshake,
       [](DevServiceClient& c) {
         // Written out because the check is handed only the client; these are the default
         // credentials, which fast_options() leaves as they are.
         EXPECT_EQ(handshake(c, "dev@korvalith.example", "dev-client-key")["success"], true);
         EXPECT_EQ(c.read(),
                   (std::pair<std::string, Json>{"error", Json{{"message", "development service error"}}}));
       }},
      {"abrupt close after the hand-shake", Misbehaviour::abrupt_close, Stage::after_handshake,
       [](DevServiceClient& c) {
         EXPECT_EQ(handshake(c, "dev@korvalith.example", "dev-client-key")["success"], true);
         EXPECT_TRUE(c.closed_by_peer(3));
       }},
      {"silence after the hand-shake", Misbehaviour::silence, Stage::after_handshake,
       [](DevServiceClient& c) {
         EXPECT_EQ(handshake(c, "dev@korvalith.example", "dev-client-key")["success"], true);
         // 0.6 spans three heartbeat intervals of 0.2, so a service that still sent heartbeats
         // would be heard.
         EXPECT_TRUE(c.silent_for(0.6));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevService service(fast_options());
    Behaviour b;
    b.kind = c.kind;
    b.stage = c.stage;
    // Set before start() so that the on_connect cases apply to the very first connection.
    service.set_behaviour(b);
    service.start();
    DevServiceClient client(service);
    c.check(client);
  }
}

TEST(DevServiceHttp, DiscoveryRepliesAndMisbehaves) {
  DevService service;
  service.start();
  // The query and the extra header have no effect on the reply; they are sent to check that both
  // are recorded.
  auto normal = get(service, "/client/discover?version=1&edition=x", {{"X-Test", "yes"}});
  EXPECT_EQ(normal.status, 200);
  EXPECT_EQ(Json::parse(normal.body), (Json{{"client", {"127.0.0.1", service.connection_port(), "1"}},
                                            {"heartbeat", {3, 10}},
                                            {"remoteAddress", "127.0.0.1"}}));
  auto requests = service.http_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/client/discover");
  EXPECT_EQ(requests[0].query, "version=1&edition=x");
  // Sent as X-Test and asked for in lower case: the lookup ignores case, as HTTP header names do.
  EXPECT_EQ(requests[0].header("x-test"), "yes");

  struct Case {
    const char* name;
    std::function<void()> set;
    int status;
    std::string body;
  };
  // The cases run in order on one service, and each setting stays until it is changed. The
  // malformed reply is valid JSON whose client list has two entries instead of three.
  std::vector<Case> cases = {
      {"HTTP 500", [&] { service.set_discovery(DiscoveryBehaviour::http_500); }, 500,
       R"({"error":"development service failure"})"},
      {"malformed", [&] { service.set_discovery(DiscoveryBehaviour::malformed); }, 200,
       Json{{"client", {"127.0.0.1", service.connection_port()}},
            {"heartbeat", {3, 10}},
            {"remoteAddress", "127.0.0.1"}}
           .dump()},
      {"reply given whole",
       [&] { service.set_discovery_reply(std::make_pair(503, std::string("busy\xff"))); }, 503, "busy\xff"},
      {"other target",
       [&] {
         // A reply given whole takes precedence over the discovery behaviour, so it has to be
         // cleared before the normal reply can show the new target.
         service.set_discovery_reply(std::nullopt);
         service.set_discovery(DiscoveryBehaviour::normal);
         service.set_discovery_target("localhost", "9999");
       },
       200,
       Json{{"client", {"localhost", "9999", "1"}}, {"heartbeat", {3, 10}}, {"remoteAddress", "127.0.0.1"}}
           .dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    auto response = get(service, "/client/discover");
    EXPECT_EQ(response.status, c.status);
    // Compared as text, so the order of the members counts, and the byte \xff must pass through
    // unchanged.
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(DevServiceHttp, DiscoveryThatNeverAnswersHoldsTheRequest) {
  DevService service;
  service.set_discovery(DiscoveryBehaviour::never_answer);
  service.start();
  korvalith::net::HttpOptions options;
  options.trust.ca_file = service.ca_file();
  try {
    // The call has to throw when its 0.5 limit runs out; returning at all is the failure.
    korvalith::net::http_get(service.base_url() + "/client/discover", {}, 0.5, options);
    ADD_FAILURE() << "answered";
  } catch (const korvalith::net::HttpError& error) {
    // The kind matters: a refused connection would throw as well, but would not show that a
    // request was held.
    EXPECT_EQ(error.kind(), korvalith::net::HttpError::Kind::timeout) << error.what();
  }
  // The request is recorded on arrival, not when it is answered.
  EXPECT_EQ(service.http_requests().size(), 1u);
  service.stop();  // returns although the request is still held
}

TEST(DevServiceHttp, ClientKeyNeedsTheRightCredentials) {
  DevService service;
  service.start();
  struct Case {
    const char* name;
    korvalith::net::HttpHeaders headers;
    int status;
  };
  using korvalith::net::basic_authorization;
  // The wrong password is the right one without its last letter, so a match on the beginning is
  // not enough. A missing header and another scheme get the same 401 as wrong credentials.
  std::vector<Case> cases = {
      {"right", {{"Authorization", basic_authorization("dev@korvalith.example", "dev-password")}}, 200},
      {"wrong password",
       {{"Authorization", basic_authorization("dev@korvalith.example", "dev-passwor")}},
       401},
      {"wrong e-mail", {{"Authorization", basic_authorization("x@korvalith.example", "dev-password")}}, 401},
      {"none", {}, 401},
      {"not basic", {{"Authorization", "Bearer abc"}}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = get(service, "/client/key", c.headers);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(Json::parse(response.body), (Json{{"clientKey", "dev-client-key"}}));
    }
  }
  // An unknown path gives 404 even without credentials.
  EXPECT_EQ(get(service, "/nowhere").status, 404);
}

TEST(DevServiceHttp, KeepsUploadedLogs) {
  DevService service;
  service.start();
  namespace pc = korvalith::pycurl_util;
  // Sends a form with a plain "note" part ahead of the file part, so the service has to pick the
  // upload by its field name, not by its position.
  auto post = [&](const std::string& field, const std::string& content) {
    std::string boundary = "----korvalith-test-boundary";
    // A delimiter is a line break, two dashes and the boundary, with two more dashes after the
    // last one. The line break before a delimiter belongs to the framing, not to the content.
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"" + field +
                       "\"; filename=\"logs.tar.gz\"\r\nContent-Type: application/gzip\r\n\r\n" + content +
                       "\r\n--" + boundary + "--\r\n";
    pc::MemoryWriter reply;
    pc::BuildCurlOptions o;
    o.method = "POST";
    o.url = service.base_url() + "/client/logs/submit";
    o.headers = {"Content-Type: multipart/form-data; boundary=" + boundary};
    o.post_data = body;
    o.timeout = 5;
    // The writer appends to reply by reference, so reply must live until multi_execute has
    // returned.
    o.body_writer = [&](std::string_view d) { reply.write(d); };
    o.extra.ca_file = service.ca_file().string();
    auto [curl, headers] = pc::build_curl(o);
    pc::ExitQueue exit_queue;
    auto result = pc::multi_execute(*curl, reply, exit_queue);
    // ok speaks of the transfer, not of the HTTP status: the upload answered with 400 below passes
    // this check too.
    EXPECT_TRUE(result.ok) << (result.failure ? result.failure->full_error_msg() : "");
    return std::make_pair(result.ok ? result.success->status_code : 0L, reply.read());
  };
  // Chosen to trip a careless parser: a zero byte, a line that starts like a delimiter but is not
  // one, and a closing line break that must survive next to the one of the framing.
  const char raw[] = "\x1f\x8b\x08\0binary\r\n--not-a-boundary\r\n";
  // The length is given because the text would otherwise end at its zero byte; minus 1 leaves out
  // the terminator.
  std::string content(raw, sizeof raw - 1);
  auto [status, body] = post("logs", content);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Json::parse(body), (Json{{"reference", "DEV-1"}}));
  auto uploads = service.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].content, content);
  EXPECT_EQ(uploads[0].filename, "logs.tar.gz");
  // A form without a "logs" part is refused and stores nothing. It uses up no reference either:
  // the next upload gets DEV-2.
  EXPECT_EQ(post("other", "x").first, 400);
  EXPECT_EQ(service.uploads().size(), 1u);
  // A body large enough that libcurl asks first (Expect: 100-continue) arrives whole.
  std::string large;
  // Numbered lines, just over 3 MiB in all, make a lost, repeated or misplaced block show up in
  // the comparison.
  for (int i = 0; large.size() < 3 * 1024 * 1024; ++i) large += std::to_string(i) + "\n";
  auto [large_status, large_body] = post("logs", large);
  EXPECT_EQ(large_status, 200);
  EXPECT_EQ(Json::parse(large_body), (Json{{"reference", "DEV-2"}}));
  ASSERT_EQ(service.uploads().size(), 2u);
  EXPECT_EQ(service.uploads()[1].content, large);
  // Confirms that libcurl really did ask first, since otherwise the upload would not have
  // exercised that exchange.
  EXPECT_TRUE(service.http_requests().back().header("Expect").has_value());
}

}  // namespace
