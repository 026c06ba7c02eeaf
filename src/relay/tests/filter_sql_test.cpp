#include "store/filter_sql.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>

#include "store/store.h"
#include "test_keys.h"

namespace pairloom {
namespace {

// PostgreSQL's numbered parameter; built by insertion, which GCC 12's optimiser does not misread
// as an overlapping copy the way it does "$" + text.
std::string placeholder(size_t n) {
  std::string text = std::to_string(n);
  text.insert(0, 1, '$');
  return text;
}

Filter filter(const std::string& json) {
  auto parsed = parseClientFrame("[\"REQ\",\"s\"," + json + "]", Limits{});
  EXPECT_TRUE(parsed.message) << parsed.reply;
  return parsed.message ? parsed.message->filters.at(0) : Filter{};
}

// A small store of direct messages between a, b and c (one of a to herself) and two cards;
// every case names what each reader gets, newest first.
class FilterSqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pairloom-filter-sql-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = Store::open((dir_ / "relay.db").string());
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    store_ = std::move(opened).value();
    add("cardA", a_, 31000, 90, {{"d", "card"}, {"name", "A"}});
    add("cardB", b_, 31000, 91, {{"d", "card"}, {"name", "B"}});
    add("ab", a_, 4444, 100, {{"p", b_.pk}});
    add("ba", b_, 4444, 101, {{"p", a_.pk}});
    add("aa", a_, 4444, 102, {{"p", a_.pk}});
    add("bc", b_, 4444, 103, {{"p", c_.pk}});
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  void add(const std::string& label, const Key& k, int64_t kind, int64_t at,
           std::vector<std::vector<std::string>> tags) {
    auto e = std::make_shared<Event>();
    e->kind = kind;
    e->createdAt = at;
    e->tags = std::move(tags);
    e->content = label;
    ASSERT_TRUE(signEvent(*e, k.sk));
    ids_[label] = e->id;
    std::promise<Store::SaveResult> done;
    store_->save(e, [&](const Store::SaveResult& r) { done.set_value(r); });
    ASSERT_EQ(done.get_future().get().outcome, Store::Outcome::kStored) << label;
  }
  std::vector<std::string> read(const std::string& json, const std::string& viewer) {
    auto result = store_->query({filter(json)}, viewer);
    EXPECT_FALSE(result.failed);
    std::vector<std::string> labels;
    for (const auto& raw : result.events)
      labels.push_back(nlohmann::json::parse(raw).at("content"));
    return labels;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
  Key a_ = makeKey(1), b_ = makeKey(2), c_ = makeKey(3);
  std::map<std::string, std::string> ids_;
};

using Labels = std::vector<std::string>;

TEST_F(FilterSqlTest, GivesExactlyTheDirectMessagesTheReaderMayRead) {
  const std::string a = a_.pk, b = b_.pk, c = c_.pk;
  struct Case {
    std::string filter;
    std::string viewer;
    Labels expected;
  } cases[] = {
      // A conversation asked for from both sides at once.
      {R"({"kinds":[4444],"authors":[")" + a + "\",\"" + b + R"("],"#p":[")" + a + "\",\"" + b +
           "\"]}",
       a,
       {"aa", "ba", "ab"}},
      {R"({"kinds":[4444],"authors":[")" + a + "\",\"" + b + R"("],"#p":[")" + a + "\",\"" + b +
           "\"]}",
       b,
       {"ba", "ab"}},
      {R"({"kinds":[4444],"authors":[")" + a + "\",\"" + b + R"("],"#p":[")" + a + "\",\"" + b +
           "\"]}",
       c,
       {}},
      // Reading back what one sent to a peer.
      {R"({"#p":[")" + b + "\"]}", a, {"ab"}},
      {R"({"kinds":[4444],"#p":[")" + c + "\"]}", b, {"bc"}},
      {R"({"kinds":[4444],"#p":[")" + c + "\"]}", a, {}},
      // The client's own two filters.
      {R"({"kinds":[4444],"#p":[")" + a + "\"]}", a, {"aa", "ba"}},
      {R"({"kinds":[4444],"authors":[")" + a + "\"]}", a, {"aa", "ab"}},
      {R"({"kinds":[4444],"authors":[")" + a + "\"]}", b, {"ab"}},
      {R"({"kinds":[4444],"authors":[")" + a + "\"]}", c, {}},
      // Naming nobody: what the reader wrote or received.
      {R"({"kinds":[4444]})", a, {"aa", "ba", "ab"}},
      {R"({"kinds":[4444]})", c, {"bc"}},
      {R"({"kinds":[4444]})", "", {}},
      {"{}", b, {"bc", "ba", "ab", "cardB", "cardA"}},
      {"{}", "", {"cardB", "cardA"}},
      {R"({"authors":[")" + b + "\"]}", a, {"ba", "cardB"}},
      {R"({"authors":[")" + b + "\"]}", c, {"bc", "cardB"}},
      {R"({"#p":[")" + b + "\",\"" + c + "\"]}", c, {"bc"}},
      {R"({"kinds":[4444],"authors":[")" + a + R"("],"#p":[")" + c + "\"]}", c, {}},
      // The other conditions hold in every part.
      {R"({"kinds":[4444],"since":101,"until":102})", a, {"aa", "ba"}},
      {R"({"kinds":[4444],"limit":2})", a, {"aa", "ba"}},
      {R"({"kinds":[31000],"#p":[")" + a + "\"]}", a, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.filter, c.viewer), c.expected) << c.filter << " read by " << c.viewer;
  }
  const std::string byIds =
      R"({"ids":[")" + ids_["ab"] + "\",\"" + ids_["bc"] + "\",\"" + ids_["cardA"] + "\"]}";
  EXPECT_EQ(read(byIds, a), (Labels{"ab", "cardA"}));
  EXPECT_EQ(read(byIds, c), (Labels{"bc", "cardA"}));
  EXPECT_EQ(read(byIds, ""), (Labels{"cardA"}));
}

TEST_F(FilterSqlTest, DirectMessagesAreOnlyAskedForUnderTheReadersOwnKey) {
  // Every query that can give a direct message is led by the reader's key, bound as a value;
  // without a reader there is none.
  const std::string a = a_.pk, b = b_.pk;
  for (const std::string& json :
       {std::string("{}"), std::string(R"({"kinds":[4444]})"),
        R"({"kinds":[4444],"authors":[")" + b + R"("],"#p":[")" + a + "\",\"" + b + "\"]}",
        R"({"#p":[")" + b + "\"]}"}) {
    for (const auto& q : filterQueries(filter(json), a)) {
      bool cards = q.sql.find("e.kind IN (?)") != std::string::npos ||
                   q.sql.find("t.kind IN (?)") != std::string::npos;
      if (cards) {
        EXPECT_NE(std::find(q.values.begin(), q.values.end(), SqlValue(int64_t{31000})),
                  q.values.end())
            << q.sql;
        continue;
      }
      EXPECT_EQ(std::get<std::string>(q.values.at(0)), a) << json << "\n" << q.sql;
    }
    for (const auto& q : filterQueries(filter(json), "")) {
      EXPECT_EQ(q.sql.find("4444"), std::string::npos) << json << "\n" << q.sql;
    }
  }
  EXPECT_TRUE(filterQueries(filter(R"({"kinds":[4444]})"), "").empty());
  EXPECT_TRUE(filterQueries(filter(R"({"kinds":[4444],"limit":0})"), a).empty());
}

// PostgreSQL's texts are the same queries: numbered placeholders, one per value, and the size of
// each event in place of its text (the store fetches the texts of the rows it keeps).
TEST(FilterSqlDialectTest, PostgresQueriesNumberEveryValueAndSelectSizes) {
  const std::string a(64, 'a'), b(64, 'b');
  for (const std::string& json :
       {std::string("{}"), R"({"kinds":[4444],"authors":[")" + b + R"("],"#p":[")" + a + "\"]}",
        R"({"ids":[")" + a + R"("],"kinds":[4444,31000]})", std::string(R"({"search":"rust 钱包"})")}) {
    auto sqlite = filterQueries(filter(json), a);
    auto postgres = filterQueries(filter(json), a, SqlDialect::kPostgres);
    ASSERT_EQ(postgres.size(), sqlite.size()) << json;
    ASSERT_FALSE(postgres.empty()) << json;
    for (size_t i = 0; i < postgres.size(); ++i) {
      const auto& q = postgres[i];
      EXPECT_EQ(q.sql.find('?'), std::string::npos) << q.sql;
      EXPECT_EQ(q.sql.find("CROSS JOIN"), std::string::npos) << q.sql;
      EXPECT_NE(q.sql.find(placeholder(q.values.size())), std::string::npos) << q.sql;
      EXPECT_EQ(q.sql.find(placeholder(q.values.size() + 1)), std::string::npos) << q.sql;
      EXPECT_EQ(q.sql.rfind("SELECT e.created_at, e.id, octet_length(e.raw), e.seq", 0), 0u);
      EXPECT_EQ(q.values.size(), sqlite[i].values.size()) << q.sql;
    }
  }
  auto search = filterQueries(filter(R"({"search":"Rust 钱包"})"), "", SqlDialect::kPostgres);
  ASSERT_EQ(search.size(), 1u);
  EXPECT_EQ(std::get<std::string>(search[0].values.at(0)), R"({"^rust","=钱包"})");
}

}  // namespace
}  // namespace pairloom
