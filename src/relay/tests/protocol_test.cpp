#include "nostr/protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pairloom {
namespace {

Event makeEvent(int64_t kind, std::vector<std::vector<std::string>> tags, std::string content = "",
                int64_t createdAt = 1000, std::string pubkey = std::string(64, 'a')) {
  Event e;
  e.id = std::string(64, '1');
  e.pubkey = std::move(pubkey);
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  e.createdAt = createdAt;
  e.sig = std::string(128, '2');
  refreshRaw(e);
  return e;
}

Filter parseFilter(const std::string& json) {
  auto parsed = parseClientFrame("[\"REQ\",\"s\"," + json + "]", Limits{});
  EXPECT_TRUE(parsed.message) << parsed.reply;
  return parsed.message ? parsed.message->filters.at(0) : Filter{};
}

const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');

TEST(ProtocolTest, ReadsAReqWithItsFilters) {
  auto parsed = parseClientFrame(R"(["REQ","dm",{"kinds":[4444],"#p":[")" + kA +
                                     R"("],"limit":5000},{"authors":[")" + kA +
                                     R"("],"since":10,"until":20,"search":"x","unknown":1}])",
                                 Limits{});
  ASSERT_TRUE(parsed.message);
  const auto& m = *parsed.message;
  EXPECT_EQ(m.type, MessageType::kReq);
  EXPECT_EQ(m.subId, "dm");
  ASSERT_EQ(m.filters.size(), 2u);
  EXPECT_EQ(m.filters[0].kinds, std::vector<int64_t>{4444});
  EXPECT_EQ(m.filters[0].limit, 2000);  // capped
  EXPECT_EQ(m.filters[0].tags.at(0).first, "p");
  EXPECT_EQ(m.filters[1].limit, Limits{}.defaultLimit);
  EXPECT_EQ(m.filters[1].since, 10);
  EXPECT_EQ(m.filters[1].until, 20);
}

TEST(ProtocolTest, AReqKeepsEachFilterOnceAndItsLimitsWithinTheTotal) {
  std::string dm = R"({"kinds":[4444],"#p":[")" + std::string(64, 'a') + R"("],"limit":2000})";
  auto same = parseClientFrame(R"(["REQ","s",)" + dm + "," + dm + "," + dm + "]", Limits{});
  ASSERT_TRUE(same.message);
  EXPECT_EQ(same.message->filters.size(), 1u);

  auto many = parseClientFrame(
      R"(["REQ","s",{"kinds":[4444],"limit":2000},{"kinds":[31000],"limit":1500},{},{"limit":9}])",
      Limits{});
  ASSERT_TRUE(many.message);
  std::vector<int64_t> limits;
  for (const auto& f : many.message->filters) limits.push_back(f.limit);
  EXPECT_EQ(limits, (std::vector<int64_t>{2000, 1500, 500, 0}));

  auto refused = parseClientFrame(R"(["REQ","old",{"kinds":"x"}])", Limits{});
  EXPECT_FALSE(refused.message);
  EXPECT_EQ(refused.refusedSubId, "old");
  EXPECT_EQ(parseClientFrame(R"(["CLOSE",5])", Limits{}).refusedSubId, "");
}

TEST(ProtocolTest, FiltersMatchEvents) {
  Event dm = makeEvent(4444, {{"p", kB}}, "x", 1000, kA);
  struct Case {
    std::string filter;
    bool match;
  } cases[] = {
      {"{}", true},
      {R"({"kinds":[4444]})", true},
      {R"({"kinds":[31000]})", false},
      {R"({"authors":[")" + kA + R"("]})", true},
      {R"({"authors":[")" + kB + R"("]})", false},
      {R"({"#p":[")" + kC + R"(",")" + kB + R"("]})", true},
      {R"({"#p":[")" + kA + R"("]})", false},
      {R"({"#e":[")" + kB + R"("]})", false},
      {R"({"since":1000,"until":1000})", true},
      {R"({"since":1001})", false},
      {R"({"until":999})", false},
      {R"({"ids":[")" + std::string(64, '1') + R"("]})", true},
      {R"({"search":"x"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFilter(c.filter).matches(dm), c.match) << c.filter;

  Event card = makeEvent(31000, {{"d", "card"}, {"name", "小明"}, {"t", "Rust"}}, "比特币钱包");
  EXPECT_TRUE(parseFilter(R"({"search":"比特"})").matches(card));
  EXPECT_TRUE(parseFilter(R"({"search":"rust 小明"})").matches(card));
  EXPECT_FALSE(parseFilter(R"({"search":"币比"})").matches(card));
  Event withdrawn = makeEvent(31000, {{"d", "card"}, {"name", "小明"}, {"deleted", "1"}});
  EXPECT_FALSE(parseFilter(R"({"search":"小明"})").matches(withdrawn));
  EXPECT_FALSE(parseFilter(R"({"search":"!!"})").canMatch());
}

TEST(ProtocolTest, DirectMessagesAreReadableOnlyByAuthorAndRecipients) {
  Event dm = makeEvent(4444, {{"p", kB}}, "", 1, kA);
  EXPECT_TRUE(mayRead(dm, kA));
  EXPECT_TRUE(mayRead(dm, kB));
  EXPECT_FALSE(mayRead(dm, kC));
  EXPECT_FALSE(mayRead(dm, ""));
  EXPECT_TRUE(mayRead(makeEvent(31000, {{"d", "card"}}), kC));
}

TEST(ProtocolTest, RelayAddressesCompareByHostAndPath) {
  auto addr = [](std::string_view url) {
    auto a = parseRelayAddress(url);
    return a ? a->host + a->path : std::string("none");
  };
  EXPECT_EQ(addr("ws://127.0.0.1:8080/relay"), "127.0.0.1:8080/relay");
  EXPECT_EQ(addr("wss://Pairloom.Example:443/relay/"), "pairloom.example/relay");
  EXPECT_EQ(addr("wss://pairloom.example/relay?x=1"), "pairloom.example/relay");
  EXPECT_EQ(addr("ws://host"), "host/");
  EXPECT_EQ(addr("ftp://host/relay"), "none");
  EXPECT_EQ(addr("relay"), "none");
  EXPECT_EQ(addr("ws://user@host/relay"), "none");

}

// What AUTH events may name is settled at start-up, never by a header of the connecting side.
TEST(ProtocolTest, AcceptedRelayAddressesComeFromTheSettingOrTheLoopbackListenAddress) {
  auto accepted = [](std::string_view publicRelay, std::string_view host, uint16_t port) {
    auto addresses = acceptedRelayAddresses(publicRelay, host, port);
    if (!addresses.ok()) return "error: " + addresses.error().message();
    std::string out;
    for (const auto& a : *addresses) out += (out.empty() ? "" : " ") + a.host + a.path;
    return out;
  };
  EXPECT_EQ(accepted("wss://Relay.Example/relay/", "0.0.0.0", 8080), "relay.example/relay");
  EXPECT_EQ(accepted("ws://127.0.0.1:9000/relay", "127.0.0.1", 9000), "127.0.0.1:9000/relay");
  EXPECT_EQ(accepted("", "127.0.0.1", 9000),
            "127.0.0.1:9000/relay localhost:9000/relay [::1]:9000/relay");
  EXPECT_EQ(accepted("", "::1", 80), "[::1]/relay 127.0.0.1/relay localhost/relay");
  EXPECT_EQ(accepted("", "127.0.0.2", 9000),
            "127.0.0.2:9000/relay 127.0.0.1:9000/relay localhost:9000/relay [::1]:9000/relay");
  for (auto [publicRelay, host] : std::vector<std::pair<std::string, std::string>>{
           {"", "0.0.0.0"},
           {"", "::"},
           {"", "192.0.2.10"},
           {"relay.example", "127.0.0.1"},
           {"https://relay.example/relay", "127.0.0.1"},
           {"wss://user@relay.example/relay", "0.0.0.0"},
           {"wss:///relay", "0.0.0.0"},
       }) {
    std::string answer = accepted(publicRelay, host, 8080);
    EXPECT_EQ(answer.rfind("error: PAIRLOOM_PUBLIC_RELAY", 0), 0u) << publicRelay << " " << host;
  }
}

TEST(ProtocolTest, ChallengesComeOnlyFromAWorkingGenerator) {
  auto failing = [](unsigned char* out, int size) {
    for (int i = 0; i < size; ++i) out[i] = 0;
    return 0;
  };
  EXPECT_FALSE(newChallenge(failing));
  auto counting = [](unsigned char* out, int size) {
    for (int i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i);
    return 1;
  };
  EXPECT_EQ(newChallenge(counting), "000102030405060708090a0b0c0d0e0f");
}

TEST(ProtocolTest, AuthEventsMustNameThisConnectionAndRelayAndBeRecent) {
  std::vector<RelayAddress> here{{"127.0.0.1:5000", "/relay"}, {"localhost:5000", "/relay"}};
  const int64_t now = 1'700'000'000;
  auto auth = [&](std::string relay, std::string challenge, int64_t at, int64_t kind = 22242) {
    return makeEvent(kind, {{"relay", relay}, {"challenge", challenge}}, "", at);
  };
  Limits limits;
  for (const char* relay : {"ws://127.0.0.1:5000/relay", "ws://localhost:5000/relay/"}) {
    EXPECT_FALSE(checkAuthEvent(auth(relay, "c1", now - 60), "c1", here, now, limits)) << relay;
  }
  for (const auto& [event, why] : std::vector<std::pair<Event, Why>>{
           {auth("ws://127.0.0.1:5000/relay", "c2", now), Why::kAuthChallenge},
           {auth("ws://127.0.0.1:5001/relay", "c1", now), Why::kAuthRelay},
           {auth("ws://127.0.0.1:5000/other", "c1", now), Why::kAuthRelay},
           {auth("ws://[::1]:5000/relay", "c1", now), Why::kAuthRelay},
           {auth("not a url", "c1", now), Why::kAuthRelay},
           {auth("ws://127.0.0.1:5000/relay", "c1", now - 3600), Why::kAuthStale},
           {auth("ws://127.0.0.1:5000/relay", "c1", now + 3600), Why::kAuthStale},
           {auth("ws://127.0.0.1:5000/relay", "c1", now, 1), Why::kAuthKind},
       }) {
    auto refusal = checkAuthEvent(event, "c1", here, now, limits);
    ASSERT_TRUE(refusal) << event.raw;
    EXPECT_EQ(refusal->why, why) << event.raw;
    EXPECT_EQ(refusal->message().rfind("invalid: ", 0), 0u) << refusal->message();
  }
}

TEST(ProtocolTest, PublishRulesByKindAuthorAndTime) {
  Limits limits;
  const int64_t now = 1'700'000'000;
  struct Case {
    Event event;
    std::string authed;
    std::string prefix;
  } cases[] = {
      {makeEvent(4444, {{"p", kB}}, "", now, kA), kA, ""},
      {makeEvent(31000, {{"d", "card"}}, "", now, kA), kA, ""},
      {makeEvent(4444, {{"p", kB}}, "", now, kA), "", "auth-required:"},
      {makeEvent(4444, {{"p", kB}}, "", now, kA), kB, "restricted:"},
      {makeEvent(4444, {{"p", kB}}, "", now + 3600, kA), kA, "invalid: created_at"},
      {makeEvent(4444, {{"p", "npub"}}, "", now, kA), kA, "invalid:"},
      {makeEvent(31000, {{"d", "other"}}, "", now, kA), kA, "invalid:"},
      {makeEvent(22242, {}, "", now, kA), kA, "invalid: kind 22242"},
      {makeEvent(27235, {}, "", now, kA), kA, "invalid: kind 27235"},
      {makeEvent(1, {}, "", now, kA), kA, "blocked: kind 1 "},
  };
  for (const auto& c : cases) {
    auto found = checkPublish(c.event, c.authed, now, limits);
    std::string refusal = found ? found->message() : "";
    if (c.prefix.empty()) {
      EXPECT_EQ(refusal, "") << c.event.kind;
    } else {
      EXPECT_EQ(refusal.rfind(c.prefix, 0), 0u) << refusal;
    }
  }
}

TEST(ProtocolTest, RelayMessagesAreValidJson) {
  EXPECT_EQ(okMessage("id", false, "invalid: \"x\"\n"), R"(["OK","id",false,"invalid: \"x\"\n"])");
  EXPECT_EQ(closedMessage("s", "m"), R"(["CLOSED","s","m"])");
  EXPECT_EQ(eventMessage("s\"", R"({"id":"x"})"), R"(["EVENT","s\"",{"id":"x"}])");
  EXPECT_EQ(eoseMessage("s"), R"(["EOSE","s"])");
  EXPECT_EQ(authMessage("c"), R"(["AUTH","c"])");
}

}  // namespace
}  // namespace pairloom
