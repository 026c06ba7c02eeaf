#include "agent/agent_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "nostr/event.h"

namespace pairloom {
namespace {

using nlohmann::json;

constexpr int64_t kNow = 1'800'000'000;
// What a relay configured as wss://pairloom.example/relay accepts.
const std::vector<RelayAddress> kEndpoint{{"pairloom.example", "/api/agent"}};

std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A well-formed match request; `change` edits it before signing, `after` after.
std::string requestBody(const std::function<void(Event&)>& change = nullptr,
                        const std::function<void(Event&)>& after = nullptr) {
  uint8_t sk[32] = {};
  sk[31] = 3;
  Event e;
  e.kind = 27235;
  e.createdAt = kNow;
  e.tags = {{"u", "https://pairloom.example/api/agent"}};
  e.content = json{{"task", "match"}, {"mine", "称呼：我"}, {"theirs", "称呼：你"}}.dump();
  if (change) change(e);
  EXPECT_TRUE(signEvent(e, sk));
  if (after) {
    after(e);
    refreshRaw(e);
  }
  return e.raw;
}

std::function<void(Event&)> withContent(const json& content) {
  return [content](Event& e) { e.content = content.dump(); };
}

using Checked = Result<AgentRequest, HttpRefusal>;

// The refusal's text, for a failed expectation's message; "" when the request passed.
std::string why(const Checked& checked) { return checked.ok() ? "" : checked.error().error; }

TEST(AgentRequestTest, AWellFormedRequestGivesItsTaskAndInputs) {
  Checked checked = checkAgentRequest(requestBody(), kEndpoint, kNow, {});
  ASSERT_TRUE(checked.ok()) << why(checked);
  EXPECT_EQ(checked->task, "match");
  EXPECT_EQ(checked->inputs, (std::vector<std::string>{"称呼：我", "称呼：你"}));
  EXPECT_EQ(checked->createdAt, kNow);
  EXPECT_EQ(checked->pubkey.size(), 64u);

  // Scheme, case, a trailing slash and a query do not matter, as with the AUTH relay tag.
  checked = checkAgentRequest(
      requestBody([](Event& e) { e.tags = {{"u", "http://PAIRLOOM.example/api/agent/?x=1"}}; }),
      kEndpoint, kNow, {});
  EXPECT_TRUE(checked.ok()) << why(checked);

  // A method tag, when there is one, names POST.
  checked = checkAgentRequest(requestBody([](Event& e) { e.tags.push_back({"method", "POST"}); }),
                              kEndpoint, kNow, {});
  EXPECT_TRUE(checked.ok()) << why(checked);
}

TEST(AgentRequestTest, RefusalsCarryTheirStatus) {
  std::string astral = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"not JSON", "{\"kind\":", 400},
      {"too deep", repeat("[", 20) + repeat("]", 20), 400},
      {"not an event", "{\"kind\":27235}", 400},
      {"over 64 KiB", requestBody([](Event& e) { e.content = std::string(65 * 1024, 'x'); }),
       413},
      {"wrong kind", requestBody([](Event& e) { e.kind = 22242; }), 400},
      {"no u tag", requestBody([](Event& e) { e.tags.clear(); }), 401},
      {"u of another host",
       requestBody([](Event& e) { e.tags = {{"u", "https://evil.example/api/agent"}}; }), 401},
      {"u of another path",
       requestBody([](Event& e) { e.tags = {{"u", "https://pairloom.example/relay"}}; }), 401},
      {"a method other than POST",
       requestBody([](Event& e) { e.tags.push_back({"method", "GET"}); }), 401},
      {"a method in lower case",
       requestBody([](Event& e) { e.tags.push_back({"method", "post"}); }), 401},
      {"61 s old", requestBody([](Event& e) { e.createdAt = kNow - 61; }), 401},
      {"61 s ahead", requestBody([](Event& e) { e.createdAt = kNow + 61; }), 401},
      {"content not JSON", requestBody([](Event& e) { e.content = "match"; }), 400},
      {"content an array", requestBody(withContent(json::array({"match"}))), 400},
      {"unknown task", requestBody(withContent({{"task", "chat"}, {"mine", "a"}})), 400},
      {"task not text", requestBody(withContent({{"task", 1}})), 400},
      {"field missing", requestBody(withContent({{"task", "match"}, {"mine", "a"}})), 400},
      {"field not text", requestBody(withContent({{"task", "project"}, {"scan", 5}})), 400},
      {"card over its size",
       requestBody(withContent({{"task", "match"}, {"mine", std::string(5001, 'a')}, {"theirs", ""}})),
       413},
      // 6001 characters outside the BMP are 12,002 units: over the limit in units, not in bytes.
      {"scans over 12,000 units",
       requestBody(withContent({{"task", "intro"}, {"scans", repeat(astral, 6001)}})), 413},
      {"scan over its size",
       requestBody(withContent({{"task", "project"}, {"scan", std::string(32001, 'a')}})), 413},
      {"content changed after signing",
       requestBody(nullptr, [](Event& e) { e.content = json{{"task", "intro"}, {"scans", "x"}}.dump(); }),
       401},
      {"signature of another event",
       requestBody(nullptr, [](Event& e) { e.sig = std::string(e.sig.rbegin(), e.sig.rend()); }),
       401},
  };
  for (const auto& c : cases) {
    Checked checked = checkAgentRequest(c.body, kEndpoint, kNow, {});
    ASSERT_FALSE(checked.ok()) << c.what;
    EXPECT_EQ(checked.error().status, c.status) << c.what;
    EXPECT_FALSE(checked.error().error.empty()) << c.what;
  }
}

TEST(AgentRequestTest, FieldsAtTheirLimitsPass) {
  std::string astral = "\xF0\x9F\x98\x80";
  for (const json& content : {
           json{{"task", "intro"}, {"scans", repeat(astral, 6000)}},
           json{{"task", "project"}, {"scan", std::string(32000, 'a')}},
           json{{"task", "match"}, {"mine", std::string(5000, 'a')}, {"theirs", ""}},
       }) {
    Checked checked = checkAgentRequest(requestBody(withContent(content)), kEndpoint, kNow, {});
    EXPECT_TRUE(checked.ok()) << content["task"] << ": " << why(checked);
  }
  EXPECT_TRUE(
      checkAgentRequest(requestBody([](Event& e) { e.createdAt = kNow - 60; }), kEndpoint, kNow, {})
          .ok());
}

// The endpoint follows the addresses AUTH accepts, whatever the request's headers say.
TEST(AgentRequestTest, EndpointAddressesFollowTheAcceptedRelayAddresses) {
  auto paths = [](std::string_view publicRelay, std::string_view listenHost) {
    auto accepted = acceptedRelayAddresses(publicRelay, listenHost, 8080);
    EXPECT_TRUE(accepted.ok()) << accepted.status().message();
    std::string out;
    for (const auto& a :
         agentEndpointAddresses(std::move(accepted).valueOr(std::vector<RelayAddress>{}))) {
      out += (out.empty() ? "" : " ") + a.host + a.path;
    }
    return out;
  };
  EXPECT_EQ(paths("wss://Pairloom.example/relay", "0.0.0.0"), "pairloom.example/api/agent");
  EXPECT_EQ(paths("wss://pairloom.example/sub/relay/", "0.0.0.0"),
            "pairloom.example/sub/api/agent");
  EXPECT_EQ(paths("wss://pairloom.example", "0.0.0.0"), "pairloom.example/api/agent");
  EXPECT_EQ(paths("", "127.0.0.1"),
            "127.0.0.1:8080/api/agent localhost:8080/api/agent [::1]:8080/api/agent");

  // On loopback each accepted name of the relay works, and nothing else: not another host nor
  // port (a Host header's choice), not the relay's own path, and not a missing tag.
  auto endpoints = agentEndpointAddresses(*acceptedRelayAddresses("", "127.0.0.1", 8080));
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> tags;
    bool accepted;
  };
  const Case cases[] = {
      {"the loopback address", {{"u", "http://127.0.0.1:8080/api/agent"}}, true},
      {"localhost", {{"u", "http://localhost:8080/api/agent"}}, true},
      {"the IPv6 loopback", {{"u", "http://[::1]:8080/api/agent"}}, true},
      {"another host", {{"u", "http://evil.example:8080/api/agent"}}, false},
      {"another port", {{"u", "http://127.0.0.1:9090/api/agent"}}, false},
      {"the relay's path", {{"u", "ws://127.0.0.1:8080/relay"}}, false},
      {"no u tag", {}, false},
  };
  for (const auto& c : cases) {
    Checked checked =
        checkAgentRequest(requestBody([&](Event& e) { e.tags = c.tags; }), endpoints, kNow, {});
    EXPECT_EQ(checked.ok(), c.accepted) << c.what << ": " << why(checked);
    if (!c.accepted && !checked.ok()) {
      EXPECT_EQ(checked.error().status, 401) << c.what;
    }
  }
  // With nothing accepted (the server not yet listening) nothing passes.
  EXPECT_FALSE(checkAgentRequest(requestBody(), {}, kNow, {}).ok());
}

TEST(AgentRequestTest, Utf16UnitsCountAstralCharactersTwice) {
  EXPECT_EQ(utf16Units(""), 0u);
  EXPECT_EQ(utf16Units("a\xE4\xB8\xAD\xF0\x9F\x98\x80"), 4u);  // a, 中, 😀
}

}  // namespace
}  // namespace pairloom
