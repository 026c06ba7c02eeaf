#include "agent_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "event.h"

namespace pairloom {
namespace {

using nlohmann::json;

constexpr int64_t kNow = 1'800'000'000;
const RelayAddress kEndpoint{"pairloom.example", "/api/agent"};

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

TEST(AgentRequestTest, AWellFormedRequestGivesItsTaskAndInputs) {
  AgentRequestCheck checked = checkAgentRequest(requestBody(), kEndpoint, kNow, {});
  ASSERT_TRUE(checked.request) << checked.refusal.error;
  EXPECT_EQ(checked.request->task, "match");
  EXPECT_EQ(checked.request->inputs, (std::vector<std::string>{"称呼：我", "称呼：你"}));
  EXPECT_EQ(checked.request->createdAt, kNow);
  EXPECT_EQ(checked.request->pubkey.size(), 64u);

  // Scheme, case, a trailing slash and a query do not matter, as with the AUTH relay tag.
  checked = checkAgentRequest(
      requestBody([](Event& e) { e.tags = {{"u", "http://PAIRLOOM.example/api/agent/?x=1"}}; }),
      kEndpoint, kNow, {});
  EXPECT_TRUE(checked.request) << checked.refusal.error;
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
    AgentRequestCheck checked = checkAgentRequest(c.body, kEndpoint, kNow, {});
    EXPECT_FALSE(checked.request) << c.what;
    EXPECT_EQ(checked.refusal.status, c.status) << c.what;
    EXPECT_FALSE(checked.refusal.error.empty()) << c.what;
  }
}

TEST(AgentRequestTest, FieldsAtTheirLimitsPass) {
  std::string astral = "\xF0\x9F\x98\x80";
  for (const json& content : {
           json{{"task", "intro"}, {"scans", repeat(astral, 6000)}},
           json{{"task", "project"}, {"scan", std::string(32000, 'a')}},
           json{{"task", "match"}, {"mine", std::string(5000, 'a')}, {"theirs", ""}},
       }) {
    AgentRequestCheck checked = checkAgentRequest(requestBody(withContent(content)), kEndpoint,
                                                  kNow, {});
    EXPECT_TRUE(checked.request) << content["task"] << ": " << checked.refusal.error;
  }
  EXPECT_TRUE(checkAgentRequest(requestBody([](Event& e) { e.createdAt = kNow - 60; }), kEndpoint,
                                kNow, {})
                  .request);
}

TEST(AgentRequestTest, EndpointAddressFollowsThePublicRelayOrTheHost) {
  struct Case {
    const char* publicRelay;
    const char* host;
    const char* forwarded;
    const char* wantHost;
    const char* wantPath;
  };
  const Case cases[] = {
      {"wss://Pairloom.example/relay", "127.0.0.1:8080", "", "pairloom.example", "/api/agent"},
      {"wss://pairloom.example/sub/relay/", "", "", "pairloom.example", "/sub/api/agent"},
      {"wss://pairloom.example", "", "", "pairloom.example", "/api/agent"},
      {"", "127.0.0.1:8080", "", "127.0.0.1:8080", "/api/agent"},
      {"", "127.0.0.1:8080", "site.example", "site.example", "/api/agent"},
  };
  for (const auto& c : cases) {
    auto address = agentEndpointAddress(c.publicRelay, c.host, c.forwarded);
    ASSERT_TRUE(address) << c.publicRelay << c.host;
    EXPECT_EQ(address->host, c.wantHost);
    EXPECT_EQ(address->path, c.wantPath);
  }
  EXPECT_FALSE(agentEndpointAddress("", "", ""));
}

TEST(AgentRequestTest, Utf16UnitsCountAstralCharactersTwice) {
  EXPECT_EQ(utf16Units(""), 0u);
  EXPECT_EQ(utf16Units("a\xE4\xB8\xAD\xF0\x9F\x98\x80"), 4u);  // a, 中, 😀
}

}  // namespace
}  // namespace pairloom
