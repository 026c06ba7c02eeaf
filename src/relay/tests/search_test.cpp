#include <gtest/gtest.h>

#include "search_text.h"

namespace pairloom {
namespace {

TEST(SearchTextTest, ChineseRunsBecomeOverlappingPairsAndWordsStay) {
  EXPECT_EQ(indexText("比特币钱包"), "比特 特币 币钱 钱包");
  EXPECT_EQ(indexText("Rust和Go，做P2P"), "Rust 和 Go 做 P2P");
  EXPECT_EQ(indexText("喜欢 Rust！嵌入式开发"), "喜欢 Rust 嵌入 入式 式开 开发");
  EXPECT_EQ(indexText("  "), "");
  EXPECT_EQ(indexText("Ünïcode café"), "Ünïcode café");
}

TEST(SearchTextTest, QueriesRequireEveryTermAndQuoteThemForFts) {
  auto terms = searchTerms("比特 Rust \"x\" 币");
  ASSERT_EQ(terms.size(), 4u);
  EXPECT_EQ(matchExpression(terms), "\"比特\" \"Rust\"* \"x\"* \"币\"*");
  EXPECT_TRUE(searchTerms("*)(\"-^:").empty());
  // Query syntax in the text stays a plain word.
  EXPECT_EQ(matchExpression(searchTerms("*) OR (")), "\"OR\"*");
  EXPECT_EQ(matchExpression(searchTerms("a\"b")), "\"a\"* \"b\"*");
}

TEST(SearchTextTest, LiveMatchingAgreesWithTheIndexRules) {
  std::string card = indexText("小明 做比特币钱包 Rust embedded");
  struct Case {
    const char* query;
    bool match;
  } cases[] =
      {
          {"比特", true}, {"特币", true},          {"币比", false},   {"rust", true},
          {"RUS", true},  {"embedded 钱包", true}, {"python", false}, {"小", true},
          {"包", false},  // a lone last character is only found as the start of a pair
      };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesTerms(searchTerms(c.query), card), c.match) << c.query;
  }
}

}  // namespace
}  // namespace pairloom
