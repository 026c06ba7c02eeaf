#include "store.h"

#include <gtest/gtest.h>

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

std::vector<std::string> contents(const std::vector<std::string>& raws) {
  std::vector<std::string> out;
  for (const auto& r : raws) out.push_back(nlohmann::json::parse(r).at("content"));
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
  // Two filters overlapping: merged newest first, each event once.
  EXPECT_EQ(contents(store_->query({toB, fromA}, a_.pk)),
            (std::vector<std::string>{"m4", "m3", "m2"}));
  reopen();
  EXPECT_EQ(contents(store_->query({fromA}, a_.pk)), (std::vector<std::string>{"m4", "m3"}));
}

TEST_F(StoreTest, DirectMessagesReachOnlyTheirAuthorAndRecipient) {
  save(signed_(a_, 4444, 100, {{"p", b_.pk}}));
  for (const std::string& f : std::vector<std::string>{R"({})", R"({"kinds":[4444]})",
                                                       R"({"authors":[")" + a_.pk + R"("]})",
                                                       R"({"#p":[")" + b_.pk + R"("]})"}) {
    EXPECT_EQ(store_->query({filter(f)}, a_.pk).size(), 1u) << f;
    EXPECT_EQ(store_->query({filter(f)}, b_.pk).size(), 1u) << f;
    EXPECT_TRUE(store_->query({filter(f)}, c_.pk).empty()) << f;
    EXPECT_TRUE(store_->query({filter(f)}, "").empty()) << f;
  }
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
  auto own = store_->query({filter(R"({"kinds":[31000],"authors":[")" + a_.pk + R"("]})")}, "");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_NE(own[0].find("deleted"), std::string::npos);
}

}  // namespace
}  // namespace pairloom
