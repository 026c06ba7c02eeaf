#include "admin/admin_api.h"

#include <gtest/gtest.h>

#include "admin/admin_gate.h"
#include "agent/model_client.h"

namespace pairloom {
namespace {

TEST(AdminToken, MatchesOnlyTheExactBearerToken) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string authorization;
    bool matches;
  };
  const Case cases[] = {
      {"Bearer " + token, true},
      {"bearer " + token, true},
      {"Bearer  " + token + " ", true},
      {"Bearer " + token.substr(0, 31), false},
      {"Bearer " + token + "0", false},
      {"Bearer " + token.substr(0, 31) + "F", false},
      {"Basic " + token, false},
      {token, false},
      {"Bearer", false},
      {"Bearer ", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(adminTokenMatches(c.authorization, token), c.matches) << c.authorization;
  }
  // No setting means no token at all can match, the empty one included.
  EXPECT_FALSE(adminTokenMatches("Bearer ", ""));
  EXPECT_FALSE(adminTokenMatches("Bearer x", ""));
}

TEST(AdminConfig, RefusesEachBadFieldWithItsOwnText) {
  const std::string base = "接口地址必须是以 http:// 或 https:// 开头的网址。";
  const std::string key = "API Key 只能由英文字母、数字和符号组成（不含空格），最长 1024 个字符。";
  const std::string model = "模型 ID 必须是一行文字，最长 256 个字符。";
  const std::string perUser = "「每人每天最多几次」必须是 0 到 10000 之间的整数。";
  const std::string perDay = "「全站每天最多几次」必须是 0 到 1000000 之间的整数。";
  const std::string maxTokens = "「每次最多输出多少 tokens」必须是 100 到 8000 之间的整数。";
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"", "请求的内容必须是一个 JSON 对象。"},
      {"[1]", "请求的内容必须是一个 JSON 对象。"},
      {"{\"base\":", "请求的内容必须是一个 JSON 对象。"},
      {R"({"base":""})", base},
      {R"({"base":"ftp://x.example/v1"})", base},
      {R"({"base":"file:///etc/passwd"})", base},
      {R"({"base":"https://"})", base},
      {R"({"base":"https:///path"})", base},
      {R"({"base":"https://user:pw@x.example"})", base},
      {R"({"base":"https://x.example/a b"})", base},
      {R"({"base":"https://x.example/\r\nX: y"})", base},
      {R"({"base":42})", base},
      {"{\"base\":\"https://x.example/" + std::string(2100, 'a') + "\"}", base},
      {R"({"key":"sk-1 2"})", key},
      {R"({"key":"sk-1\r\nX-Other: 1"})", key},
      {R"({"key":"ключ"})", key},
      {"{\"key\":\"" + std::string(1025, 'k') + "\"}", key},
      {R"({"key":7})", "API Key 必须是文字。"},
      {R"({"model":"a\nb"})", model},
      {R"({"model":null})", model},
      {"{\"model\":\"" + std::string(257, 'm') + "\"}", model},
      {R"({"perUser":-1})", perUser},
      {R"({"perUser":10001})", perUser},
      {R"({"perUser":"10001"})", perUser},
      {R"({"perUser":"1.5"})", perUser},
      {R"({"perUser":1.5})", perUser},
      {R"({"perUser":"-3"})", perUser},
      {R"({"perUser":"0x10"})", perUser},
      {R"({"perUser":""})", perUser},
      {R"({"perUser":"99999999999999999999"})", perUser},
      {R"({"perUser":true})", perUser},
      {R"({"perUser":null})", perUser},
      {R"({"perDay":1000001})", perDay},
      {R"({"perDay":"1e3"})", perDay},
      {R"({"maxTokens":99})", maxTokens},
      {R"({"maxTokens":"8001"})", maxTokens},
      {R"({"maxTokens":[100]})", maxTokens},
      {R"({"clearKey":"yes"})", "clearKey 必须是 true 或 false。"},
      // The first bad field in the order of the form is the one reported.
      {R"({"base":"x","perUser":-1})", base},
  };
  for (const Case& c : cases) {
    Result<AgentConfigChange, HttpRefusal> parsed = parseAdminConfig(c.body);
    ASSERT_FALSE(parsed.ok()) << c.body;
    EXPECT_EQ(parsed.error().status, 400) << c.body;
    EXPECT_EQ(parsed.error().error, c.error) << c.body;
  }
}

TEST(AdminConfig, ReadsTheFormAsTypedAndKeepsWhatIsMissing) {
  Result<AgentConfigChange, HttpRefusal> form = parseAdminConfig(
      R"({"base":" https://Provider.example/api/v1 ","key":"","model":"vendor/model-1",)"
      R"("perUser":"0","perDay":" 1000000 ","maxTokens":8000})");
  ASSERT_TRUE(form.ok()) << form.error().error;
  EXPECT_EQ(form->base, "https://Provider.example/api/v1");
  // An empty key keeps the stored one.
  EXPECT_FALSE(form->key);
  EXPECT_FALSE(form->clearKey);
  EXPECT_EQ(form->model, "vendor/model-1");
  EXPECT_EQ(form->perUser, 0);
  EXPECT_EQ(form->perDay, 1000000);
  EXPECT_EQ(form->maxTokens, 8000);

  Result<AgentConfigChange, HttpRefusal> partial =
      parseAdminConfig(R"({"key":" sk-new-ABCD ","maxTokens":100.0})");
  ASSERT_TRUE(partial.ok()) << partial.error().error;
  EXPECT_EQ(partial->key, "sk-new-ABCD");
  EXPECT_EQ(partial->maxTokens, 100);
  EXPECT_FALSE(partial->base);
  EXPECT_FALSE(partial->model);
  EXPECT_FALSE(partial->perUser);
  EXPECT_FALSE(partial->perDay);

  // Deleting wins over a key sent with it: the form always carries the key field.
  Result<AgentConfigChange, HttpRefusal> clear =
      parseAdminConfig(R"({"key":"sk-typed","clearKey":true})");
  ASSERT_TRUE(clear.ok());
  EXPECT_TRUE(clear->clearKey);
  EXPECT_FALSE(clear->key);
}

TEST(AdminGate, LocksAnAddressOutAfterAHandfulOfFailuresAndDoublesTheWait) {
  using namespace std::chrono_literals;
  AdminGate::Policy policy;
  policy.failures = 3;
  policy.window = 10min;
  policy.lockout = 60s;
  policy.maxDoublings = 2;
  AdminGate gate(policy);
  auto t = AdminGate::Clock::time_point() + 1h;

  gate.failed("a", t);
  gate.failed("a", t + 1s);
  EXPECT_EQ(gate.lockedFor("a", t + 1s), 0);
  gate.failed("a", t + 2s);
  EXPECT_EQ(gate.lockedFor("a", t + 2s), 60);
  EXPECT_EQ(gate.lockedFor("a", t + 61500ms), 1);
  EXPECT_EQ(gate.lockedFor("a", t + 62s), 0);
  // Another address is not touched.
  EXPECT_EQ(gate.lockedFor("b", t + 2s), 0);

  // The next run of failures locks twice as long, then four times, and no longer than that.
  auto u = t + 62s;
  for (int i = 0; i < 3; ++i) gate.failed("a", u);
  EXPECT_EQ(gate.lockedFor("a", u), 120);
  u += 120s;
  for (int i = 0; i < 3; ++i) gate.failed("a", u);
  EXPECT_EQ(gate.lockedFor("a", u), 240);
  u += 240s;
  for (int i = 0; i < 3; ++i) gate.failed("a", u);
  EXPECT_EQ(gate.lockedFor("a", u), 240);

  // A right token clears the record; so does a quiet window.
  gate.succeeded("a");
  EXPECT_EQ(gate.lockedFor("a", u), 0);
  gate.failed("c", t);
  gate.failed("c", t + 1s);
  gate.failed("c", t + 11min);
  EXPECT_EQ(gate.lockedFor("c", t + 11min), 0);
}

TEST(AdminGate, RemembersABoundedNumberOfAddressesForgettingTheStalestFirst) {
  using namespace std::chrono_literals;
  AdminGate::Policy policy;
  policy.failures = 1;
  policy.maxAddresses = 8;
  AdminGate gate(policy);
  auto t = AdminGate::Clock::time_point() + 1h;
  gate.failed("locked", t + 50s);
  for (int i = 0; i < 100; ++i)
    gate.failed("10.0.0." + std::to_string(i), t + std::chrono::milliseconds(i));
  EXPECT_LE(gate.size(), 8u);
  // Every address is locked here (one failure locks), so the stalest go first: those that
  // failed last stay.
  EXPECT_GT(gate.lockedFor("locked", t + 51s), 0);
  EXPECT_GT(gate.lockedFor("10.0.0.99", t + 1s), 0);
  EXPECT_EQ(gate.lockedFor("10.0.0.0", t + 1s), 0);
}

TEST(ModelList, ReadsIdentifiersAndSkipsWhatIsNotOne) {
  ModelList list = readModelList(200, R"({"data":[{"id":"a/one"},{"id":""},{"name":"x"},7,)"
                                      R"({"id":5},{"id":"b/two","pricing":{}}]})");
  EXPECT_EQ(list.outcome, ModelAnswer::Outcome::kOk);
  EXPECT_EQ(list.ids, (std::vector<std::string>{"a/one", "b/two"}));

  std::string many = R"({"data":[)";
  for (size_t i = 0; i < kMaxModelIds + 10; ++i) many += R"({"id":"m)" + std::to_string(i) + "\"},";
  many += R"({"id":")" + std::string(kMaxModelIdBytes + 1, 'x') + "\"}]}";
  EXPECT_EQ(readModelList(200, many).ids.size(), kMaxModelIds);

  ModelList refused = readModelList(401, R"({"error":{"message":"bad key"}})");
  EXPECT_EQ(refused.outcome, ModelAnswer::Outcome::kStatus);
  EXPECT_EQ(refused.detail, "HTTP 401: bad key");
  EXPECT_EQ(readModelList(200, R"({"models":[]})").outcome, ModelAnswer::Outcome::kNoContent);
  EXPECT_EQ(readModelList(200, "not json").outcome, ModelAnswer::Outcome::kNoContent);
}

}  // namespace
}  // namespace pairloom
