#include "store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

namespace pairloom {
namespace {

struct Key {
  uint8_t sk[32] = {};
  std::string pk;
};

Key makeKey(uint8_t n) {
  Key k;
  k.sk[31] = n;
  Event probe;
  signEvent(probe, k.sk);
  k.pk = probe.pubkey;
  return k;
}

std::shared_ptr<const Event> signed_(const Key& k, int64_t kind, int64_t at,
                                     std::vector<std::vector<std::string>> tags,
                                     std::string content = "x") {
  auto e = std::make_shared<Event>();
  e->kind = kind;
  e->createdAt = at;
  e->tags = std::move(tags);
  e->content = std::move(content);
  EXPECT_TRUE(signEvent(*e, k.sk));
  return e;
}

Filter filter(const std::string& json) {
  auto parsed = parseClientFrame("[\"REQ\",\"s\"," + json + "]", Limits{});
  EXPECT_TRUE(parsed.message) << parsed.reply;
  return parsed.message->filters.at(0);
}

std::vector<std::string> contents(const Store::QueryResult& result) {
  EXPECT_FALSE(result.failed);
  std::vector<std::string> out;
  for (const auto& r : result.events) out.push_back(nlohmann::json::parse(r).at("content"));
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pairloom-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    reopen();
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  void reopen() {
    store_.reset();
    std::string error;
    store_ = Store::open((dir_ / "relay.db").string(), error);
    ASSERT_TRUE(store_) << error;
  }
  Store::SaveResult save(std::shared_ptr<const Event> e) {
    std::promise<Store::SaveResult> done;
    store_->save(std::move(e), [&](const Store::SaveResult& r) { done.set_value(r); });
    return done.get_future().get();
  }

  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
  Key a_ = makeKey(1), b_ = makeKey(2), c_ = makeKey(3);
};

TEST_F(StoreTest, StoresOnceAndReplaysNewestFirstWithinTheLimit) {
  for (int i = 0; i < 5; ++i) {
    auto e = signed_(a_, 4444, 100 + i, {{"p", b_.pk}}, "m" + std::to_string(i));
    EXPECT_EQ(save(e).outcome, Store::Outcome::kStored);
    EXPECT_EQ(save(e).outcome, Store::Outcome::kDuplicate);
  }
  EXPECT_EQ(store_->countEvents(), 5);
  auto toB = filter(R"({"kinds":[4444],"#p":[")" + b_.pk + R"("],"limit":3})");
  EXPECT_EQ(contents(store_->query({toB}, b_.pk)), (std::vector<std::string>{"m4", "m3", "m2"}));
  auto fromA = filter(R"({"kinds":[4444],"authors":[")" + a_.pk + R"("],"limit":2})");
  auto fromAtoB = filter(R"({"authors":[")" + a_.pk + R"("],"#p":[")" + b_.pk + R"("],"limit":3})");
  // Two filters overlapping: merged newest first, each event once.
  EXPECT_EQ(contents(store_->query({fromAtoB, fromA}, a_.pk)),
            (std::vector<std::string>{"m4", "m3", "m2"}));
  reopen();
  EXPECT_EQ(contents(store_->query({fromA}, a_.pk)), (std::vector<std::string>{"m4", "m3"}));
}

TEST_F(StoreTest, DirectMessagesReachOnlyTheirAuthorAndRecipientThroughTheirOwnFilters) {
  auto dm = signed_(a_, 4444, 100, {{"p", b_.pk}});
  save(dm);
  const std::string ids = R"({"ids":[")" + dm->id + R"("]})";
  const std::string fromA = R"({"authors":[")" + a_.pk + R"("]})";
  const std::string toB = R"({"kinds":[4444],"#p":[")" + b_.pk + R"("]})";
  const std::string toBorC = R"({"#p":[")" + b_.pk + R"(",")" + c_.pk + R"("]})";
  struct Case {
    std::string filter;
    size_t forA, forB, forC;
  } cases[] = {
      {fromA, 1, 0, 0},  // the author's own messages
      {toB, 0, 1, 0},    // the recipient's inbox
      {ids, 1, 1, 0},    // named by id: checked one by one
      {"{}", 0, 0, 0},   // naming nobody alone leaves direct messages out
      {R"({"kinds":[4444]})", 0, 0, 0},
      {toBorC, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_->query({filter(c.filter)}, a_.pk).events.size(), c.forA) << c.filter;
    EXPECT_EQ(store_->query({filter(c.filter)}, b_.pk).events.size(), c.forB) << c.filter;
    EXPECT_EQ(store_->query({filter(c.filter)}, c_.pk).events.size(), c.forC) << c.filter;
    EXPECT_TRUE(store_->query({filter(c.filter)}, "").events.empty()) << c.filter;
  }
}

TEST_F(StoreTest, SomeoneElsesFiltersNeitherScanNorSortEveryEvent) {
  // Plans only: every filter must walk an index in the order it returns rows, so that its
  // limit ends the walk. Someone else's direct messages are not even asked for.
  const std::string own = b_.pk;
  struct Case {
    std::string filter;
    std::string viewer;
  } cases[] = {
      {"{}", c_.pk},
      {R"({"#p":[")" + own + R"("]})", c_.pk},
      {R"({"authors":[")" + own + R"("]})", c_.pk},
      {R"({"kinds":[31000]})", c_.pk},
      {R"({"kinds":[4444],"#p":[")" + own + R"("],"limit":2000})", own},
      {R"({"kinds":[4444],"authors":[")" + own + R"("],"limit":2000})", own},
  };
  for (const auto& c : cases) {
    std::string plan = store_->explain(filter(c.filter), c.viewer);
    EXPECT_NE(plan, "") << c.filter;
    EXPECT_EQ(plan.find("SCAN e"), std::string::npos) << c.filter << "\n" << plan;
    EXPECT_EQ(plan.find("USE TEMP B-TREE FOR ORDER BY"), std::string::npos) << c.filter << "\n"
                                                                            << plan;
    EXPECT_EQ(plan.find("CORRELATED"), std::string::npos) << c.filter << "\n" << plan;
  }
  EXPECT_EQ(store_->explain(filter(R"({"kinds":[4444]})"), c_.pk), "");
}

TEST_F(StoreTest, ReadsNoMoreThanTheByteBudgetKeepingTheNewestOfAllFilters) {
  const std::string body(10'000, 'x');
  for (int i = 0; i < 10; ++i) {
    save(signed_(a_, 4444, 1000 + 2 * i, {{"p", b_.pk}}, body + "to" + std::to_string(i)));
    save(signed_(b_, 4444, 1001 + 2 * i, {{"p", a_.pk}}, body + "from" + std::to_string(i)));
  }
  auto toB = filter(R"({"kinds":[4444],"#p":[")" + b_.pk + R"("],"limit":2000})");
  auto fromB = filter(R"({"kinds":[4444],"authors":[")" + b_.pk + R"("],"limit":2000})");
  auto all = store_->query({toB, fromB}, b_.pk);
  ASSERT_EQ(all.events.size(), 20u);
  EXPECT_FALSE(all.truncated);

  size_t budget = 5 * all.events[0].size() + 100;
  auto some = store_->query({toB, fromB}, b_.pk, budget);
  EXPECT_TRUE(some.truncated);
  EXPECT_LE(some.bytes, budget);
  auto got = contents(some);
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], contents(all)[i]);
  }
  EXPECT_EQ(got[0].substr(body.size()), "from9");
  EXPECT_EQ(got[1].substr(body.size()), "to9");
}

TEST_F(StoreTest, OneFilterGivesAnEventOnceAndBreaksTiesByTheLowerId) {
  auto both = signed_(a_, 4444, 100, {{"p", b_.pk}, {"p", c_.pk}}, "both");
  save(both);
  auto mine =
      filter(R"({"authors":[")" + a_.pk + R"("],"#p":[")" + b_.pk + R"(",")" + c_.pk + R"("]})");
  EXPECT_EQ(contents(store_->query({mine}, a_.pk)), std::vector<std::string>{"both"});

  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto e = signed_(b_, 4444, 200, {{"p", a_.pk}}, "tie" + std::to_string(i));
    save(e);
    ids.push_back(e->id);
  }
  std::sort(ids.begin(), ids.end());
  for (const std::string& f : {R"({"authors":[")" + b_.pk + R"("],"limit":2})",
                               R"({"#p":[")" + a_.pk + R"("],"limit":2})"}) {
    auto result =
        store_->query({filter(f)}, f.find("authors") != std::string::npos ? b_.pk : a_.pk);
    ASSERT_EQ(result.events.size(), 2u) << f;
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(nlohmann::json::parse(result.events[i]).at("id"), ids[i]) << f;
    }
  }
}

TEST_F(StoreTest, ADatabaseFromBeforeTheTagKindsIsFilledIn) {
  store_.reset();
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  auto dm = signed_(a_, 4444, 100, {{"p", b_.pk}});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "relay.db").c_str(), &db), SQLITE_OK);
  std::string sql =
      "CREATE TABLE events(seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, pubkey TEXT NOT NULL,"
      " kind INTEGER NOT NULL, created_at INTEGER NOT NULL, raw TEXT NOT NULL);"
      "CREATE TABLE tags(ev INTEGER NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL,"
      " created_at INTEGER NOT NULL);"
      "CREATE INDEX tags_value ON tags(name, value, created_at);"
      "INSERT INTO events VALUES (1, '" +
      dm->id + "', '" + a_.pk + "', 4444, 100, '" + dm->raw +
      "');"
      "INSERT INTO tags VALUES (1, 'p', '" +
      b_.pk + "', 100);";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  reopen();
  auto inbox = filter(R"({"kinds":[4444],"#p":[")" + b_.pk + R"("]})");
  EXPECT_EQ(store_->query({inbox}, b_.pk).events, std::vector<std::string>{dm->raw});
  EXPECT_NE(store_->explain(inbox, b_.pk).find("tags_lookup"), std::string::npos);
}

TEST_F(StoreTest, KeepsOnlyTheNewestCardAndSearchesIt) {
  auto card = [&](const Key& k, int64_t at, std::string intro,
                  std::vector<std::string> extra = {}) {
    std::vector<std::vector<std::string>> tags = {{"d", "card"}, {"name", "n"}};
    if (!extra.empty()) tags.push_back(extra);
    return signed_(k, 31000, at, tags, intro);
  };
  EXPECT_EQ(save(card(a_, 100, "做比特币")).outcome, Store::Outcome::kStored);
  EXPECT_EQ(save(card(a_, 99, "older")).outcome, Store::Outcome::kRefused);
  EXPECT_EQ(save(card(a_, 101, "Rust 比特")).outcome, Store::Outcome::kStored);
  EXPECT_EQ(save(card(b_, 150, "Rust too")).outcome, Store::Outcome::kStored);
  EXPECT_EQ(save(card(c_, 120, "比特 Rust")).outcome, Store::Outcome::kStored);
  EXPECT_EQ(store_->countEvents(), 3);

  auto search = [&](const std::string& q, int limit = 60) {
    return contents(store_->query({filter(R"({"kinds":[31000],"search":")" + q + R"(","limit":)" +
                                          std::to_string(limit) + "}")},
                                  c_.pk));
  };
  EXPECT_EQ(search("Rust"), (std::vector<std::string>{"Rust too", "比特 Rust", "Rust 比特"}));
  EXPECT_EQ(search("Rust", 1), (std::vector<std::string>{"Rust too"}));
  EXPECT_EQ(search("比特"), (std::vector<std::string>{"比特 Rust", "Rust 比特"}));
  EXPECT_TRUE(search("older").empty());

  EXPECT_EQ(save(card(a_, 102, "", {"deleted", "1"})).outcome, Store::Outcome::kStored);
  EXPECT_EQ(search("比特"), (std::vector<std::string>{"比特 Rust"}));
  auto own =
      store_->query({filter(R"({"kinds":[31000],"authors":[")" + a_.pk + R"("]})")}, "").events;
  ASSERT_EQ(own.size(), 1u);
  EXPECT_NE(own[0].find("deleted"), std::string::npos);
}

}  // namespace
}  // namespace pairloom
