#include "bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pairloom {
namespace {

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    table.add("scan", {{{"path", ArgType::kString}}, [this](const Json& args, Respond respond) {
                         ++runs;
                         respond({true, "scanned " + args["path"].get<std::string>()});
                       }});
    table.add("count", {{{"items", ArgType::kArray}}, [this](const Json& args, Respond respond) {
                          ++runs;
                          respond({true, args["items"].size()});
                        }});
    table.add("plain", {{}, [this](const Json&, Respond respond) {
                          ++runs;
                          respond({true, Json::array()});
                        }});
  }

  // The one outcome a request produced.
  BridgeResult call(const std::string& request) {
    std::optional<BridgeResult> outcome;
    int answers = 0;
    table.dispatch(request, [&](BridgeResult result) {
      ++answers;
      outcome = std::move(result);
    });
    EXPECT_EQ(answers, 1);
    return outcome.value_or(BridgeResult{false, "no answer"});
  }

  CommandTable table;
  int runs = 0;
};

TEST_F(BridgeTest, RefusesBadRequestsBeforeAnyCommandRuns) {
  const struct {
    const char* request;
    const char* error;
  } cases[] = {
      {"not json", "bridge request must be a JSON object"},
      {"[\"scan\"]", "bridge request must be a JSON object"},
      {R"("scan")", "bridge request must be a JSON object"},
      {R"({"args":{"path":"/"}})", "argument cmd must be a string"},
      {R"({"cmd":7})", "argument cmd must be a string"},
      {R"({"cmd":null})", "argument cmd must be a string"},
      {R"({"cmd":"rm"})", "unknown command: rm"},
      {R"({"cmd":"Scan","args":{"path":"/"}})", "unknown command: Scan"},
      {R"({"cmd":"scan"})", "missing argument: path"},
      {R"({"cmd":"scan","args":{}})", "missing argument: path"},
      {R"({"cmd":"scan","args":{"Path":"/"}})", "missing argument: path"},
      {R"({"cmd":"scan","args":{"path":3}})", "argument path must be a string"},
      {R"({"cmd":"scan","args":{"path":null}})", "argument path must be a string"},
      {R"({"cmd":"scan","args":{"path":["/"]}})", "argument path must be a string"},
      {R"({"cmd":"count","args":{"items":{"0":1}}})", "argument items must be an array"},
      {R"({"cmd":"count","args":{"items":"[]"}})", "argument items must be an array"},
      {R"({"cmd":"scan","args":["/"]})", "argument args must be an object"},
      {R"({"cmd":"plain","args":"x"})", "argument args must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const BridgeResult result = call(c.request);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.value, c.error);
  }
  EXPECT_EQ(runs, 0);
}

TEST_F(BridgeTest, RunsACheckedCommandWithItsArguments) {
  const BridgeResult scanned = call(R"({"cmd":"scan","args":{"path":"/p","extra":1}})");
  EXPECT_TRUE(scanned.ok);
  EXPECT_EQ(scanned.value, "scanned /p");
  const BridgeResult counted = call(R"({"cmd":"count","args":{"items":[1,"b",{}]}})");
  EXPECT_TRUE(counted.ok);
  EXPECT_EQ(counted.value, 3);

  for (const char* request : {R"({"cmd":"plain"})", R"({"cmd":"plain","args":null})",
                              R"({"cmd":"plain","args":{"unused":true}})"}) {
    SCOPED_TRACE(request);
    const BridgeResult result = call(request);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.value, Json::array());
  }
  EXPECT_EQ(runs, 5);
}

}  // namespace
}  // namespace pairloom
