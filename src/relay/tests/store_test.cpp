#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "nostr/direct_message_limits.h"
#include "test_keys.h"

namespace pairloom {
namespace {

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
  void reopen(const StoreOptions& options = {}) {
    store_.reset();
    auto opened = Store::open((dir_ / "relay.db").string(), options);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    store_ = std::move(opened).value();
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
  EXPECT_EQ(store_->countEvents().value(), 5);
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

TEST_F(StoreTest, DirectMessagesReachTheirAuthorAndRecipientWhateverTheFilter) {
  auto dm = signed_(a_, 4444, 100, {{"p", b_.pk}});
  save(dm);
  const std::string filters[] = {
      R"({"ids":[")" + dm->id + R"("]})",
      R"({"authors":[")" + a_.pk + R"("]})",
      R"({"kinds":[4444],"#p":[")" + b_.pk + R"("]})",
      R"({"#p":[")" + b_.pk + R"(",")" + c_.pk + R"("]})",
      R"({"kinds":[4444],"authors":[")" + a_.pk + R"(",")" + b_.pk + R"("],"#p":[")" + a_.pk +
          R"(",")" + b_.pk + R"("]})",
      "{}",
      R"({"kinds":[4444]})",
  };
  for (const auto& f : filters) {
    EXPECT_EQ(store_->query({filter(f)}, a_.pk).events, std::vector<std::string>{dm->raw}) << f;
    EXPECT_EQ(store_->query({filter(f)}, b_.pk).events, std::vector<std::string>{dm->raw}) << f;
    EXPECT_TRUE(store_->query({filter(f)}, c_.pk).events.empty()) << f;
    EXPECT_TRUE(store_->query({filter(f)}, "").events.empty()) << f;
  }
}

TEST_F(StoreTest, SomeoneElsesFiltersNeitherScanNorSortEveryEvent) {
  // Plans only: every filter must walk an index in the order it returns rows, so that its
  // limit ends the walk, and look tags up per row only through the event's own entries.
  // Someone else's direct messages are not even asked for.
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
      {R"({"kinds":[4444],"authors":[")" + own + R"(",")" + c_.pk + R"("],"#p":[")" + own +
           R"(",")" + c_.pk + R"("]})",
       own},
      {R"({"kinds":[4444],"#p":[")" + c_.pk + R"("]})", own},
  };
  for (const auto& c : cases) {
    std::string plan = store_->explain(filter(c.filter), c.viewer);
    EXPECT_NE(plan, "") << c.filter;
    EXPECT_EQ(plan.find("SCAN "), std::string::npos) << c.filter << "\n" << plan;
    EXPECT_EQ(plan.find("USE TEMP B-TREE FOR ORDER BY"), std::string::npos) << c.filter << "\n"
                                                                            << plan;
    for (size_t at = plan.find("CORRELATED"); at != std::string::npos;
         at = plan.find("CORRELATED", at + 1)) {
      EXPECT_EQ(plan.compare(plan.find('\n', at) + 1, 38, "SEARCH x USING INDEX tags_event (ev=?)"),
                0)
          << c.filter << "\n" << plan;
    }
  }
  EXPECT_EQ(store_->explain(filter(R"({"kinds":[4444]})"), ""), "");
}

TEST_F(StoreTest, AFloodedInboxCannotPushTheOwnSentMessagesOutOfTheReplay) {
  // A stranger's large messages to b, all newer than anything b sent.
  const std::string junk(10'000, 'x');
  for (int i = 0; i < 10; ++i) {
    save(signed_(c_, 4444, 2000 + i, {{"p", b_.pk}}, junk + std::to_string(i)));
  }
  for (int i = 0; i < 5; ++i) {
    save(signed_(b_, 4444, 1000 + i, {{"p", a_.pk}}, "sent" + std::to_string(i)));
  }
  auto toB = filter(R"({"kinds":[4444],"#p":[")" + b_.pk + R"("],"limit":2000})");
  auto fromB = filter(R"({"kinds":[4444],"authors":[")" + b_.pk + R"("],"limit":2000})");
  auto all = store_->query({toB, fromB}, b_.pk);
  ASSERT_EQ(all.events.size(), 15u);
  EXPECT_FALSE(all.truncated);

  // Each filter's share (half, as their limits are equal) holds three of the large messages.
  size_t budget = 6 * all.events[0].size();
  auto some = store_->query({toB, fromB}, b_.pk, budget);
  EXPECT_TRUE(some.truncated);
  EXPECT_LE(some.bytes, budget);
  std::vector<std::string> got = contents(some);
  std::vector<std::string> want = {junk + "9", junk + "8", junk + "7", "sent4",
                                   "sent3",    "sent2",    "sent1",    "sent0"};
  EXPECT_EQ(got, want);

  // Shares follow the limits: a filter of limit 1 beside one of 3 gets a quarter.
  auto toBFew = filter(R"({"kinds":[4444],"#p":[")" + b_.pk + R"("],"limit":3})");
  auto fromBOne = filter(R"({"kinds":[4444],"authors":[")" + b_.pk + R"("],"limit":1})");
  auto shared = store_->query({toBFew, fromBOne}, b_.pk, 4 * all.events[0].size());
  EXPECT_EQ(contents(shared),
            (std::vector<std::string>{junk + "9", junk + "8", junk + "7", "sent4"}));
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
  EXPECT_EQ(store_->countEvents().value(), 3);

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

TEST_F(StoreTest, RefusesDirectMessagesLargerThanOurClientCanSend) {
  const std::string most(kMaxDirectMessageContentBytes, 'A');
  EXPECT_EQ(save(signed_(a_, 4444, 100, {{"p", b_.pk}}, most)).outcome, Store::Outcome::kStored);
  auto over = save(signed_(a_, 4444, 101, {{"p", b_.pk}}, most + "A"));
  EXPECT_EQ(over.outcome, Store::Outcome::kRefused);
  EXPECT_TRUE(over.message().starts_with("invalid: ")) << over.message();
  // Nor does a message of allowed content grow past the cap with tags.
  std::vector<std::vector<std::string>> tags{{"p", b_.pk}};
  for (int i = 0; i < 10; ++i) tags.push_back({"x", std::string(60, 'x')});
  auto tagged = save(signed_(a_, 4444, 102, tags, most));
  EXPECT_EQ(tagged.outcome, Store::Outcome::kRefused);
  EXPECT_TRUE(tagged.message().starts_with("invalid: ")) << tagged.message();
  // The cap is for direct messages only.
  EXPECT_EQ(save(signed_(a_, 31000, 100, {{"d", "card"}}, most + most)).outcome,
            Store::Outcome::kStored);
  EXPECT_EQ(store_->countEvents().value(), 2);
}

TEST(DirectMessageLimitsTest, FollowTheNip44PaddingAndTheClientsLargestPayloads) {
  std::ifstream file(PAIRLOOM_VECTORS_DIR "/nip44.vectors.json");
  ASSERT_TRUE(file) << PAIRLOOM_VECTORS_DIR;
  auto vectors = nlohmann::json::parse(file).at("v2").at("valid");
  for (const auto& pair : vectors.at("calc_padded_len")) {
    EXPECT_EQ(nip44PaddedLength(pair[0].get<size_t>()), pair[1].get<size_t>()) << pair;
  }
  for (const auto& v : vectors.at("encrypt_decrypt")) {
    EXPECT_EQ(nip44PayloadLength(v.at("plaintext").get<std::string>().size()),
              v.at("payload").get<std::string>().size());
  }
  // The worst characters for size: each control character becomes six bytes of JSON, as
  // JSON.stringify writes it (nlohmann writes the same escapes).
  auto worst = [](size_t chars) { return std::string(chars, '\x01'); };
  std::vector<std::string> skills(client_limits::kSkills, worst(client_limits::kSkill));
  nlohmann::ordered_json card = {{"t", "accept"},
                                 {"name", worst(client_limits::kName)},
                                 {"intro", worst(client_limits::kIntro)},
                                 {"skills", skills}};
  EXPECT_EQ(card.dump().size(), kMaxCardPayloadBytes);
  nlohmann::ordered_json chat = {
      {"t", "chat"}, {"text", worst(client_limits::kChat)}, {"ms", 9007199254740991}};
  EXPECT_LE(chat.dump().size(), kMaxChatPayloadBytes);
  EXPECT_EQ(kMaxDirectMessageContentBytes,
            nip44PayloadLength(std::max(kMaxCardPayloadBytes, kMaxChatPayloadBytes)));
}

TEST_F(StoreTest, LimitsWhatOneSenderStoresForOneRecipientInAUtcDay) {
  int64_t now = 86400 * 20000 + 86399;  // the last second of a UTC day
  StoreOptions options;
  options.directMessagesPerRecipientPerDay = 3;
  options.now = [&now] { return now; };
  reopen(options);
  int64_t at = 100;
  auto dm = [&](const Key& from, std::vector<std::vector<std::string>> tags) {
    return save(signed_(from, 4444, ++at, std::move(tags)));
  };
  auto first = signed_(a_, 4444, 1, {{"p", b_.pk}});
  EXPECT_EQ(save(first).outcome, Store::Outcome::kStored);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(dm(a_, {{"p", b_.pk}}).outcome, Store::Outcome::kStored);
  auto refused = dm(a_, {{"p", b_.pk}});
  EXPECT_EQ(refused.outcome, Store::Outcome::kRefused);
  EXPECT_TRUE(refused.message().starts_with("rate-limited: ")) << refused.message();
  EXPECT_EQ(save(first).outcome, Store::Outcome::kDuplicate);
  // Other recipients and other senders have quotas of their own.
  EXPECT_EQ(dm(a_, {{"p", c_.pk}}).outcome, Store::Outcome::kStored);
  EXPECT_EQ(dm(c_, {{"p", b_.pk}}).outcome, Store::Outcome::kStored);
  // A second recipient does not smuggle a message past the first one's quota, and the refused
  // message takes nothing from the other's.
  EXPECT_EQ(dm(a_, {{"p", c_.pk}, {"p", b_.pk}}).outcome, Store::Outcome::kRefused);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(dm(a_, {{"p", c_.pk}}).outcome, Store::Outcome::kStored);
  EXPECT_EQ(dm(a_, {{"p", c_.pk}}).outcome, Store::Outcome::kRefused);
  EXPECT_EQ(store_->countEvents().value(), 7);
  // The count survives a restart and starts again with the next UTC day.
  reopen(options);
  EXPECT_EQ(dm(a_, {{"p", b_.pk}}).outcome, Store::Outcome::kRefused);
  ++now;
  EXPECT_EQ(dm(a_, {{"p", b_.pk}}).outcome, Store::Outcome::kStored);
}

TEST_F(StoreTest, HoldsAStrangerToASmallerQuotaUntilTheRecipientWritesBack) {
  StoreOptions options;
  options.directMessagesPerRecipientPerDay = 5;
  options.directMessagesToStrangerPerDay = 2;
  options.now = [] { return int64_t{86400} * 20000; };
  reopen(options);
  int64_t at = 100;
  auto dm = [&](const Key& from, const Key& to) {
    return save(signed_(from, 4444, ++at, {{"p", to.pk}})).outcome;
  };
  using O = Store::Outcome;
  // b never wrote to a: a's third message of the day is refused; c, whom b wrote to before a
  // word came back, keeps the larger quota.
  EXPECT_EQ(dm(b_, c_), O::kStored);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(dm(a_, b_), O::kStored);
  EXPECT_EQ(dm(a_, b_), O::kRefused);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(dm(c_, b_), O::kStored) << i;
  EXPECT_EQ(dm(c_, b_), O::kRefused);
  // A message of a's to someone else does not count as b writing to a.
  EXPECT_EQ(dm(a_, c_), O::kStored);
  EXPECT_EQ(dm(a_, b_), O::kRefused);
  // Once b answers, a may go on up to the larger quota.
  EXPECT_EQ(dm(b_, a_), O::kStored);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dm(a_, b_), O::kStored) << i;
  EXPECT_EQ(dm(a_, b_), O::kRefused);
}

TEST_F(StoreTest, CountsIdentitiesLiveCardsAndDirectMessages) {
  RelayCounts empty = store_->counts().value();
  EXPECT_EQ(empty.users, 0);
  EXPECT_EQ(empty.cards, 0);
  EXPECT_EQ(empty.dms, 0);
  store_->noteIdentity(a_.pk);
  store_->noteIdentity(a_.pk);
  store_->noteIdentity(b_.pk);
  // Notes queue behind nothing but earlier work: once a later save is answered they are in.
  save(signed_(a_, 4444, 100, {{"p", b_.pk}}));
  save(signed_(b_, 4444, 101, {{"p", a_.pk}}));
  save(signed_(a_, 31000, 100, {{"d", "card"}, {"name", "A"}}, "intro"));
  save(signed_(b_, 31000, 100, {{"d", "card"}, {"name", "B"}}, "intro"));
  // A withdrawal replaces b's card and is no live card.
  save(signed_(b_, 31000, 200, {{"d", "card"}, {"name", ""}, {"deleted", "1"}}, ""));
  RelayCounts counts = store_->counts().value();
  EXPECT_EQ(counts.users, 2);
  EXPECT_EQ(counts.cards, 1);
  EXPECT_EQ(counts.dms, 2);
  // The identities are stored, not only remembered by this process.
  reopen();
  store_->noteIdentity(a_.pk);
  store_->noteIdentity(c_.pk);
  save(signed_(c_, 4444, 102, {{"p", a_.pk}}));
  counts = store_->counts().value();
  EXPECT_EQ(counts.users, 3);
  EXPECT_EQ(counts.dms, 3);
}

}  // namespace
}  // namespace pairloom

namespace pairloom {
namespace {

TEST_F(StoreTest, CommittedPagesReachTheDatabaseFileWhileTheStoreRunsAndTheWalStaysBounded) {
  const auto db = dir_ / "relay.db";
  const auto wal = dir_ / "relay.db-wal";
  const auto before = std::filesystem::file_size(db);
  // b has written to a, so a's messages are held to the larger daily quota.
  ASSERT_EQ(save(signed_(b_, 4444, 99, {{"p", a_.pk}})).outcome, Store::Outcome::kStored);
  // About 2,000 pages of messages: past the point where the WAL is copied back.
  constexpr int kEvents = 1500;
  std::atomic<int> left{kEvents};
  std::promise<void> all;
  for (int i = 0; i < kEvents; ++i) {
    store_->save(
        signed_(a_, 4444, 100 + i, {{"p", b_.pk}}, std::string(4000, 'x') + std::to_string(i)),
        [&](const Store::SaveResult& r) {
          EXPECT_EQ(r.outcome, Store::Outcome::kStored);
          if (--left == 0) all.set_value();
        });
  }
  all.get_future().get();
  // The copy runs beside the writer: wait for it, not for the store to close.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::filesystem::file_size(db) < before + 4'000'000 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(std::filesystem::file_size(db), before + 4'000'000);
  EXPECT_LT(std::filesystem::file_size(wal), 40'000'000u);
  EXPECT_EQ(store_->countEvents().value(), kEvents + 1);
}

}  // namespace
}  // namespace pairloom
