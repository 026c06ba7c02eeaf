#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "nostr/search_text.h"

#include "nostr/protocol.h"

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
  EXPECT_EQ(matchExpression(terms), "\"比特\" \"Rust\"* \"x\" \"币\"*");
  EXPECT_TRUE(searchTerms("*)(\"-^:").empty());
  // Query syntax in the text stays a plain word.
  EXPECT_EQ(matchExpression(searchTerms("*) OR (")), "\"OR\"*");
  EXPECT_EQ(matchExpression(searchTerms("a\"b")), "\"a\" \"b\"");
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

// The token array that PostgreSQL's GIN index holds, and the sorted tokens that live searches
// look up, must find exactly what matching the text finds: a card matches when its tokens
// contain every term's token.
TEST(SearchTextTest, TokenArraysAgreeWithLiveMatching) {
  const std::string cards[] = {indexText("小明 做比特币钱包 Rust embedded"),
                               indexText("C 和 Rust"),
                               indexText("cpp"),
                               indexText(std::string(80, 'x') + " é" + std::string(70, 'b')),
                               indexText("RUSTY rust Cargo cargo zig"),
                               indexText("")};
  const std::string queries[] = {"比特",   "特币", "币比", "rust",  "RUS",    "embedded 钱包",
                                 "python", "小",   "包",   "c",     "C 和",   std::string(100, 'x'),
                                 "éb",     "xx",   "cp",   "rusty", "rustys", "CARGO zig",
                                 "carg",   "zi",   "zz",   "a"};
  for (const auto& card : cards) {
    std::vector<std::string> tokens = indexTokens(card);
    std::set<std::string> held(tokens.begin(), tokens.end());
    EXPECT_EQ(held.size(), tokens.size()) << card;
    for (const auto& query : queries) {
      std::vector<SearchTerm> terms = searchTerms(query);
      bool contained = std::all_of(terms.begin(), terms.end(), [&](const SearchTerm& term) {
        return held.count(termTokens({term}).at(0)) > 0;
      });
      EXPECT_EQ(contained, matchesTerms(terms, card)) << card << " / " << query;
      // Each new card is split once and looked up by every live search.
      EXPECT_EQ(CardTokens(card).matches(terms), matchesTerms(terms, card))
          << card << " / " << query;
    }
  }
}

TEST(SearchTextTest, TokenArraysAreQuotedForPostgres) {
  EXPECT_EQ(tokenArray({}), "{}");
  EXPECT_EQ(tokenArray({"=a\"b", "^c\\d", "=中文"}), R"({"=a\"b","^c\\d","=中文"})");
}

TEST(SearchTextTest, TermsAreCappedInNumberAndLength) {
  // Repeats are one term; a single letter is an exact term, which finds "C" and not "cpp".
  EXPECT_EQ(searchTerms("rust Rust RUST c"),
            (std::vector<SearchTerm>{{"rust", true}, {"c", false}}));
  EXPECT_TRUE(matchesTerms(searchTerms("c"), indexText("C 和 Rust")));
  EXPECT_FALSE(matchesTerms(searchTerms("c"), indexText("cpp")));
  // A long word is cut to whole characters within the byte cap and searched as a prefix.
  struct Case {
    std::string word;
    size_t bytes;
  } cases[] = {{std::string(100, 'a'), 64}, {"é" + std::string(70, 'b'), 64}};
  for (const auto& c : cases) {
    auto terms = searchTerms(c.word);
    ASSERT_EQ(terms.size(), 1u);
    EXPECT_EQ(terms[0].text, c.word.substr(0, c.bytes));
    EXPECT_TRUE(terms[0].prefix);
    EXPECT_TRUE(matchesTerms(terms, indexText(c.word)));
  }
  std::string thai;
  for (int i = 0; i < 30; ++i) thai += "ก";  // 3 bytes each: 21 whole characters fit
  auto terms = searchTerms(thai);
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(terms[0].text, thai.substr(0, 63));

  std::string sixteen, seventeen;
  for (char c = 'a'; c < 'a' + 16; ++c) sixteen += std::string(1, c) + c + ' ';
  seventeen = sixteen + "zz";
  EXPECT_EQ(searchTerms(sixteen).size(), kMaxSearchTerms);
  EXPECT_EQ(searchTerms(sixteen + "aa bb").size(), kMaxSearchTerms);  // repeats count once
  EXPECT_EQ(searchTerms(seventeen).size(), kMaxSearchTerms + 1);

  // The relay refuses a REQ with more terms with its reason; the text's own cap stays 256 bytes.
  EXPECT_TRUE(parseClientFrame(R"(["REQ","q0",{"kinds":[31000],"search":")" + sixteen +
                                   R"(aa bb"}])",
                               Limits{})
                  .message);
  auto refused = parseClientFrame(R"(["REQ","q1",{"kinds":[31000],"search":")" + seventeen +
                                      R"("}])",
                                  Limits{});
  EXPECT_FALSE(refused.message);
  EXPECT_EQ(refused.refusedSubId, "q1");
  EXPECT_EQ(refused.reply,
            closedMessage("q1", Refusal{Why::kTooManySearchTerms, "16"}.message()));
  EXPECT_EQ(Limits{}.maxSearchLength, 256u);
  auto tooLong = parseClientFrame(
      R"(["REQ","q2",{"search":")" + std::string(257, 'x') + R"("}])", Limits{});
  EXPECT_FALSE(tooLong.message);
  EXPECT_TRUE(parseClientFrame(R"(["REQ","q3",{"search":")" + std::string(256, 'x') + R"("}])",
                               Limits{})
                  .message);
}

TEST(SearchTextTest, ACardsSearchTextIsPreparedOnceWithTheEvent) {
  uint8_t sk[32] = {};
  sk[31] = 7;
  Event card;
  card.kind = kKindCard;
  card.tags = {{"d", "card"}, {"name", "小明"}, {"t", "Rust"}};
  card.content = "做比特币钱包";
  ASSERT_TRUE(signEvent(card, sk));
  EXPECT_EQ(card.searchText, indexText("小明 做比特币钱包 Rust"));

  auto parsed = parseEvent(nlohmann::json::parse(card.raw));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->searchText, card.searchText);
  Filter wants = parseClientFrame(R"(["REQ","s",{"search":"比特 rust"}])", Limits{})
                     .message->filters.at(0);
  EXPECT_TRUE(wants.matches(*parsed));

  Event withdrawn = card;
  withdrawn.tags.push_back({"deleted", "1"});
  ASSERT_TRUE(signEvent(withdrawn, sk));
  EXPECT_EQ(withdrawn.searchText, "");
  EXPECT_FALSE(wants.matches(withdrawn));
  Event message;
  message.kind = kKindDirectMessage;
  message.content = "比特 rust";
  message.tags = {{"p", card.pubkey}};
  ASSERT_TRUE(signEvent(message, sk));
  EXPECT_EQ(message.searchText, "");
}

}  // namespace
}  // namespace pairloom
