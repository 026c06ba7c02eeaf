#include "nostr/event.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace pairloom {
namespace {

TEST(EventTest, IdMatchesAnIndependentImplementationOnEscapes) {
  // Id computed by nostr-tools for the same fields.
  Event e;
  e.pubkey = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
  e.createdAt = 1700000000;
  e.kind = 4444;
  e.tags = {{"p", "ab"}, {"t", "x\"y\\z"}};
  e.content = "line1\nline2\t\"q\" \x01 \u2028 é 比特 😀 \x7f\b\f\r";
  EXPECT_EQ(computeId(e), "f617e37d29ca86cf37fa8c8c6400e2d144bf66a03615be9366e916c3ae2be46a");
}

TEST(EventTest, StoredTextEscapesEveryByteAsTheJsonLibraryDoes) {
  std::string everyAscii;
  for (int c = 0; c < 0x80; ++c) everyAscii += static_cast<char>(c);
  Event e;
  e.id = std::string(64, 'a');
  e.pubkey = std::string(64, 'b');
  e.sig = std::string(128, 'c');
  e.createdAt = 1700000000;
  e.kind = 4444;
  e.tags = {{"p", everyAscii}, {}, {"t", "é 比特 😀", ""}};
  e.content = everyAscii + "\u2028 \\ 😀";
  refreshRaw(e);
  nlohmann::json expected = {{"id", e.id},     {"pubkey", e.pubkey}, {"created_at", e.createdAt},
                             {"kind", e.kind}, {"tags", e.tags},     {"content", e.content},
                             {"sig", e.sig}};
  nlohmann::json reread = nlohmann::json::parse(e.raw);
  EXPECT_EQ(reread, expected);
  std::string tagsAndContent = ",\"tags\":" + nlohmann::json(e.tags).dump(-1, ' ', false) +
                               ",\"content\":" + nlohmann::json(e.content).dump(-1, ' ', false) +
                               ",";
  EXPECT_NE(e.raw.find(tagsAndContent), std::string::npos) << e.raw;
  std::string preimage = "[0,\"" + e.pubkey + "\",1700000000,4444," +
                         nlohmann::json(e.tags).dump(-1, ' ', false) + "," +
                         nlohmann::json(e.content).dump(-1, ' ', false) + "]";
  EXPECT_EQ(idPreimage(e), preimage);
}

TEST(EventTest, ReadingFromAParsedFrameTakesItsStringsOnlyWhenTheEventIsValid) {
  uint8_t sk[32] = {};
  sk[31] = 9;
  Event e;
  e.kind = 4444;
  e.createdAt = 1700000000;
  e.tags = {{"p", std::string(64, 'b')}};
  e.content = "hello";
  ASSERT_TRUE(signEvent(e, sk));

  nlohmann::json bad = nlohmann::json::parse(e.raw);
  bad["kind"] = "4444";
  EXPECT_FALSE(parseEvent(std::move(bad)).ok());
  // A refusal answers with the id, read from the frame after the failed read.
  EXPECT_EQ(bad["id"], e.id);
  EXPECT_EQ(bad["content"], "hello");

  auto out = parseEvent(nlohmann::json::parse(e.raw));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->raw, e.raw);
  EXPECT_EQ(out->tags, e.tags);
  EXPECT_TRUE(verifyEvent(*out));
}

TEST(EventTest, SignedEventsVerifyAndAnyChangeBreaksThem) {
  uint8_t sk[32] = {};
  sk[31] = 7;
  Event e;
  e.kind = 31000;
  e.createdAt = 1700000000;
  e.tags = {{"d", "card"}, {"name", "小明"}};
  e.content = "hello";
  ASSERT_TRUE(signEvent(e, sk));
  EXPECT_TRUE(verifyEvent(e));

  auto read = parseEvent(nlohmann::json::parse(e.raw));
  ASSERT_TRUE(read.ok()) << read.error().message();
  const Event& parsed = *read;
  EXPECT_EQ(parsed.raw, e.raw);
  EXPECT_TRUE(verifyEvent(parsed));

  for (auto change : std::vector<std::function<void(Event&)>>{
           [](Event& x) { x.content += "!"; },
           [](Event& x) { x.createdAt += 1; },
           [](Event& x) { x.tags[1][1] += "x"; },
           [](Event& x) { x.sig[0] = x.sig[0] == 'a' ? 'b' : 'a'; },
           [](Event& x) { x.pubkey[63] = x.pubkey[63] == '0' ? '1' : '0'; },
       }) {
    Event copy = e;
    change(copy);
    EXPECT_FALSE(verifyEvent(copy));
  }
}

// A failed generator may leave anything in its buffer: nothing is signed with it, and the event
// keeps none of a half-done signing.
TEST(EventTest, SigningNeedsAWorkingGenerator) {
  uint8_t sk[32] = {};
  sk[31] = 7;
  Event e;
  e.kind = 4444;
  e.createdAt = 1700000000;
  e.content = "hello";
  auto failing = [](unsigned char* out, int size) {
    for (int i = 0; i < size; ++i) out[i] = 0xAB;
    return 0;
  };
  EXPECT_FALSE(signEvent(e, sk, failing));
  EXPECT_EQ(e.id, "");
  EXPECT_EQ(e.pubkey, "");
  EXPECT_EQ(e.sig, "");
  EXPECT_EQ(e.raw, "");

  // The nonce's randomness changes the signature, never its validity.
  auto ones = [](unsigned char* out, int size) {
    for (int i = 0; i < size; ++i) out[i] = 1;
    return 1;
  };
  auto twos = [](unsigned char* out, int size) {
    for (int i = 0; i < size; ++i) out[i] = 2;
    return 1;
  };
  Event a = e, b = e;
  ASSERT_TRUE(signEvent(a, sk, ones));
  ASSERT_TRUE(signEvent(b, sk, twos));
  EXPECT_TRUE(verifyEvent(a));
  EXPECT_TRUE(verifyEvent(b));
  EXPECT_EQ(a.id, b.id);
  EXPECT_NE(a.sig, b.sig);
}

TEST(EventTest, ParseRefusesWrongShapes) {
  const std::string id(64, 'a'), pk(64, 'b'), sig(128, 'c');
  auto base = [&] {
    return nlohmann::json{{"id", id},
                          {"pubkey", pk},
                          {"created_at", 1},
                          {"kind", 4444},
                          {"tags", nlohmann::json::array()},
                          {"content", ""},
                          {"sig", sig}};
  };
  std::vector<std::pair<std::string, nlohmann::json>> changes = {
      {"id", "ABC"},        {"id", std::string(64, 'A')},
      {"pubkey", 5},        {"sig", "00"},
      {"created_at", -1},   {"created_at", 1.5},
      {"created_at", "1"},  {"kind", 70000},
      {"kind", nullptr},    {"content", 3},
      {"tags", {{"p", 1}}}, {"tags", {"p"}},
      {"tags", "x"},        {"created_at", 18446744073709551615ull},
      // A NUL would cut the value short on PostgreSQL only; no control character is a tag's.
      {"tags", {{"t", std::string("V\0junk", 6)}}},
      {"tags", {{"name", "line\nbreak"}}},
      {"tags", {{"t\x7f", "x"}}},
  };
  for (const auto& [field, value] : changes) {
    auto j = base();
    j[field] = value;
    auto read = parseEvent(j);
    ASSERT_FALSE(read.ok()) << field << "=" << value.dump();
    EXPECT_EQ(read.error().message().rfind("invalid: ", 0), 0u) << read.error().message();
  }
  auto missing = base();
  missing.erase("sig");
  EXPECT_FALSE(parseEvent(missing).ok());
  auto whole = parseEvent(base());
  EXPECT_TRUE(whole.ok()) << whole.error().message();
}

}  // namespace
}  // namespace pairloom
