#include "model_client.h"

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
}

TEST(ModelClientTest, AClosedPortIsUnreachableAndTheDetailHasNoKey) {
  initModelClient();
  std::atomic<bool> stop{false};
  // Port 9 (discard) on loopback: nothing listens there in the test environment.
  ModelAnswer answer =
      callModel({"http://127.0.0.1:9/v1", "sk-never-shown-1234", "m", 100}, "hi", {2, 5, 1024},
                stop);
  EXPECT_EQ(answer.outcome, Outcome::kUnreachable);
  EXPECT_EQ(answer.detail.find("sk-never"), std::string::npos);
  EXPECT_FALSE(answer.detail.empty());

  answer = callModel({"ftp://127.0.0.1:9/v1", "k", "m", 100}, "hi", {2, 5, 1024}, stop);
  EXPECT_EQ(answer.outcome, Outcome::kUnreachable) << "only http and https";
}

}  // namespace
}  // namespace pairloom
