// Malformed, oversized and hostile frames fed to the frame parser: every one gets a refusal
// (never an exception, a crash or a sanitizer report).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nostr/protocol.h"

namespace pairloom {
namespace {

std::string replyType(const std::string& reply) {
  auto j = nlohmann::json::parse(reply);
  return j.at(0).get<std::string>();
}

struct Hostile {
  const char* name;
  std::string frame;
  const char* reply;  // NOTICE, OK or CLOSED
};

std::vector<Hostile> hostileFrames() {
  const std::string id(64, 'a');
  std::string deepArray = std::string(100000, '[') + std::string(100000, ']');
  std::string deepObject;
  for (int i = 0; i < 50000; ++i) deepObject += "{\"a\":";
  deepObject += "1" + std::string(50000, '}');
  std::string deepInEvent = "[\"EVENT\",{\"id\":\"" + id + "\",\"tags\":" + std::string(20, '[') +
                            std::string(20, ']') + "}]";
  return {
      {"empty", "", "NOTICE"},
      {"not json", "hello", "NOTICE"},
      {"truncated", "[\"EVENT\",{\"id\":", "NOTICE"},
      {"number", "42", "NOTICE"},
      {"string", "\"REQ\"", "NOTICE"},
      {"object", "{\"type\":\"REQ\"}", "NOTICE"},
      {"empty array", "[]", "NOTICE"},
      {"type not a string", "[1,\"x\"]", "NOTICE"},
      {"unknown type", "[\"COUNT\",\"x\",{}]", "NOTICE"},
      {"invalid utf-8 in string", "[\"REQ\",\"\xff\xfe\",{}]", "NOTICE"},
      {"overlong utf-8", "[\"REQ\",\"\xc0\xaf\",{}]", "NOTICE"},
      {"lone surrogate escape", "[\"REQ\",\"\\ud800\",{}]", "NOTICE"},
      {"nul byte", std::string("[\"REQ\",\"a\0b\",{}]", 15), "NOTICE"},
      {"deep arrays", deepArray, "NOTICE"},
      {"deep objects", deepObject, "NOTICE"},
      {"deep tags", deepInEvent, "NOTICE"},
      {"huge float", "[\"EVENT\",{\"id\":1e999999}]", "NOTICE"},
      {"huge integer", "[\"REQ\",\"s\",{\"limit\":123456789012345678901234567890}]", "CLOSED"},
      {"negative limit", "[\"REQ\",\"s\",{\"limit\":-1}]", "CLOSED"},
      {"float kind", "[\"REQ\",\"s\",{\"kinds\":[1.5]}]", "CLOSED"},
      {"huge kind", "[\"REQ\",\"s\",{\"kinds\":[18446744073709551615]}]", "CLOSED"},
      {"filter not object", "[\"REQ\",\"s\",[1]]", "CLOSED"},
      {"authors not hex", "[\"REQ\",\"s\",{\"authors\":[\"npub1\"]}]", "CLOSED"},
      {"tag values not strings", "[\"REQ\",\"s\",{\"#p\":[1]}]", "CLOSED"},
      {"search not string", "[\"REQ\",\"s\",{\"search\":[\"a\"]}]", "CLOSED"},
      {"search too long", "[\"REQ\",\"s\",{\"search\":\"" + std::string(5000, 'a') + "\"}]",
       "CLOSED"},
      {"too many values",
       "[\"REQ\",\"s\",{\"kinds\":[" +
           [] {
             std::string v = "1";
             for (int i = 0; i < 600; ++i) v += ",1";
             return v;
           }() +
           "]}]",
       "CLOSED"},
      {"no filters", "[\"REQ\",\"s\"]", "CLOSED"},
      {"sub id empty", "[\"REQ\",\"\",{}]", "NOTICE"},
      {"sub id object", "[\"REQ\",{},{}]", "NOTICE"},
      {"close without id", "[\"CLOSE\"]", "NOTICE"},
      {"event missing", "[\"EVENT\"]", "NOTICE"},
      {"event null", "[\"EVENT\",null]", "NOTICE"},
      {"two events", "[\"EVENT\",{},{}]", "NOTICE"},
      {"event with bad fields", "[\"EVENT\",{\"id\":\"" + id + "\",\"kind\":\"x\"}]", "OK"},
      {"auth with id only", "[\"AUTH\",{\"id\":\"" + id + "\"}]", "OK"},
      {"oversized", "[\"REQ\",\"s\",{\"search\":\"" + std::string(200000, 'a') + "\"}]", "NOTICE"},
  };
}

TEST(HostileFramesTest, EveryFrameIsRefusedWithAReply) {
  Limits limits;
  for (const auto& h : hostileFrames()) {
    ParsedFrame parsed;
    ASSERT_NO_THROW(parsed = parseClientFrame(h.frame, limits)) << h.name;
    EXPECT_FALSE(parsed.message.has_value()) << h.name;
    ASSERT_FALSE(parsed.reply.empty()) << h.name;
    EXPECT_EQ(replyType(parsed.reply), h.reply) << h.name << ": " << parsed.reply;
  }
}

TEST(HostileFramesTest, EveryPrefixOfAValidFrameIsHandled) {
  // Truncations at every byte, including inside multi-byte characters and escapes.
  std::string frame =
      "[\"REQ\",\"s\",{\"kinds\":[31000],\"search\":\"比特 \\\"Rust\\\" \\u00e9\",\"#p\":[\"" +
      std::string(64, 'a') + "\"],\"limit\":5}]";
  Limits limits;
  ASSERT_TRUE(parseClientFrame(frame, limits).message.has_value());
  for (size_t n = 0; n < frame.size(); ++n) {
    ParsedFrame parsed = parseClientFrame(std::string_view(frame).substr(0, n), limits);
    EXPECT_FALSE(parsed.message.has_value()) << n;
    EXPECT_FALSE(parsed.reply.empty()) << n;
  }
}

TEST(HostileFramesTest, DepthScanIgnoresBracketsInsideStrings) {
  EXPECT_EQ(jsonDepth(R"(["[[[[[[[[[[", "\"[[[[[[["])", 8), 1u);
  EXPECT_EQ(jsonDepth(R"([{"a":[{"b":[]}]}])", 8), 5u);
  EXPECT_EQ(jsonDepth(std::string(1000, '['), 8), 9u);
}

}  // namespace
}  // namespace pairloom
