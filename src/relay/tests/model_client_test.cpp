#include "agent/model_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pairloom {
namespace {

using Outcome = ModelAnswer::Outcome;

TEST(ModelClientTest, RequestBodyHoldsModelLimitAndOneUserMessage) {
  auto body = nlohmann::json::parse(chatRequestBody({"https://x/v1", "sk-secret", "m/1", 900},
                                                    "第一行\n\"二\""));
  EXPECT_EQ(body, nlohmann::json::parse(
                      R"({"model":"m/1","max_tokens":900,
                          "messages":[{"role":"user","content":"第一行\n\"二\""}]})"));
}

TEST(ModelClientTest, AnswersAreReadFromTheFirstChoice) {
  struct Case {
    const char* what;
    int status;
    const char* body;
    Outcome outcome;
    const char* text;
    int64_t tin;
    int64_t tout;
  };
  const Case cases[] = {
      {"an answer with usage", 200,
       R"({"choices":[{"message":{"role":"assistant","content":"好"}},{"message":{"content":"x"}}],
           "usage":{"prompt_tokens":12,"completion_tokens":3}})",
       Outcome::kOk, "好", 12, 3},
      {"no usage counts 0", 200, R"({"choices":[{"message":{"content":"ok"}}]})", Outcome::kOk,
       "ok", 0, 0},
      {"odd usage counts 0", 200,
       R"({"choices":[{"message":{"content":"ok"}}],"usage":{"prompt_tokens":"9","completion_tokens":-4}})",
       Outcome::kOk, "ok", 0, 0},
      {"empty content", 200, R"({"choices":[{"message":{"content":""}}],"usage":{"prompt_tokens":5}})",
       Outcome::kNoContent, "", 5, 0},
      {"null content", 200, R"({"choices":[{"message":{"content":null}}]})", Outcome::kNoContent,
       "", 0, 0},
      {"no choices", 200, R"({"choices":[]})", Outcome::kNoContent, "", 0, 0},
      {"not JSON", 200, "<html>", Outcome::kNoContent, "", 0, 0},
      {"an error status", 429, R"({"error":{"message":"rate limited"}})", Outcome::kStatus, "", 0,
       0},
  };
  for (const auto& c : cases) {
    ModelAnswer answer = readChatAnswer(c.status, c.body);
    EXPECT_EQ(answer.outcome, c.outcome) << c.what;
    EXPECT_EQ(answer.text, c.text) << c.what;
    EXPECT_EQ(answer.inputTokens, c.tin) << c.what;
    EXPECT_EQ(answer.outputTokens, c.tout) << c.what;
  }
  EXPECT_EQ(readChatAnswer(401, R"({"error":"bad key"})").detail, "HTTP 401: bad key");
}

TEST(ModelClientTest, DetailsNeverHoldTheKeyAndStayShort) {
  EXPECT_EQ(scrubDetail("  invalid key sk-abc123 (sk-abc123)\n", "sk-abc123"),
            "invalid key [key] ([key])");
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "错";
  std::string cut = scrubDetail(chinese, "", 10);
  EXPECT_EQ(cut, "错错错") << "cut between characters, never inside one";

  const std::string key = "sk-test-OPERATOR-KEY-0123456789";
  struct Case {
    const char* what;
    std::string text;
    size_t maxBytes;
    std::string want;
  };
  const Case cases[] = {
      {"a key that crosses the cut", std::string(290, 'x') + " " + key, 300,
       std::string(290, 'x') + " [key]"},
      {"the key cut short by the provider", "Incorrect API key: sk-test-OPERATO...", 300,
       "Incorrect API key: [key]..."},
      {"its tail", "key ending in R-KEY-0123456789 is revoked", 300,
       "key ending in [key] is revoked"},
      {"two pieces run together", "sk-test-OPERATOR0123456789", 300, "[key]"},
      {"a piece shorter than the mask", "sk-test is a prefix", 300, "sk-test is a prefix"},
  };
  for (const Case& c : cases) {
    std::string out = scrubDetail(c.text, key, c.maxBytes);
    EXPECT_EQ(out, c.want) << c.what;
    EXPECT_EQ(out.find("OPERATO"), std::string::npos) << c.what;
  }
  // The provider's raw body is no longer cut before the key is masked.
  ModelAnswer raw = readChatAnswer(500, std::string(295, 'y') + key);
  EXPECT_EQ(scrubDetail(raw.detail, key).find("sk-te"), std::string::npos);
}

TEST(ModelClientTest, PrivateAddressesAreKnownLiterallyAndAtConnection) {
  const std::pair<const char*, bool> addresses[] = {
      {"169.254.169.254", true}, {"127.0.0.1", true},   {"10.1.2.3", true},
      {"172.16.0.1", true},      {"192.168.1.1", true}, {"100.64.0.1", true},
      {"0.0.0.0", true},         {"::1", true},         {"::", true},
      {"fe80::1", true},         {"fd00::1", true},     {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true}, {"224.0.0.1", true},   {"not an address", true},
      {"8.8.8.8", false},        {"1.1.1.1", false},    {"2606:4700::1111", false},
      {"172.32.0.1", false},
  };
  for (const auto& [ip, want] : addresses) EXPECT_EQ(privateAddress(ip), want) << ip;

  const std::pair<const char*, const char*> bases[] = {
      {"http://169.254.169.254/latest", "169.254.169.254"},
      {"http://127.1:8080/v1", "127.1"},
      {"http://2130706433/v1", "2130706433"},
      {"https://LOCALHOST./v1", "LOCALHOST."},
      {"https://api.localhost/v1", "api.localhost"},
      {"http://[::1]:9/v1", "::1"},
      {"http://[fe80::1]/v1", "fe80::1"},
      {"https://openrouter.ai/api/v1", ""},
      {"https://8.8.8.8/v1", ""},
  };
  for (const auto& [base, host] : bases) EXPECT_EQ(privateBaseHost(base), host) << base;

  initModelClient();
  std::atomic<bool> stop{false};
  // A name is judged by what it resolves to, as the connection opens.
  for (const char* base : {"http://127.0.0.1:9/v1", "http://localhost:9/v1"}) {
    ModelAnswer answer =
        callModel({base, "sk-never-shown-1234", "m", 100}, "hi", {2, 5, 1024}, stop);
    EXPECT_EQ(answer.outcome, Outcome::kUnreachable) << base;
    EXPECT_NE(answer.detail.find("PAIRLOOM_MODEL_PRIVATE"), std::string::npos)
        << base << ": " << answer.detail;
  }
}

TEST(ModelClientTest, AClosedPortIsUnreachableAndTheDetailHasNoKey) {
  initModelClient();
  std::atomic<bool> stop{false};
  // Port 9 (discard) on loopback: nothing listens there in the test environment.
  ModelAnswer answer = callModel({"http://127.0.0.1:9/v1", "sk-never-shown-1234", "m", 100, true},
                                 "hi", {2, 5, 1024}, stop);
  EXPECT_EQ(answer.outcome, Outcome::kUnreachable);
  EXPECT_EQ(answer.detail.find("sk-never"), std::string::npos);
  EXPECT_FALSE(answer.detail.empty());
  EXPECT_EQ(answer.detail.find("PAIRLOOM_MODEL_PRIVATE"), std::string::npos) << "allowed";

  answer = callModel({"ftp://127.0.0.1:9/v1", "k", "m", 100}, "hi", {2, 5, 1024}, stop);
  EXPECT_EQ(answer.outcome, Outcome::kUnreachable) << "only http and https";
}

}  // namespace
}  // namespace pairloom
