#include "live/hub.h"

#include <gtest/gtest.h>

namespace pairloom {
namespace {

const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');

struct Recorder : Subscriber {
  std::vector<std::pair<std::string, std::vector<SubscriptionRef>>> got;
  void deliver(const std::shared_ptr<const Event>& event,
               std::vector<SubscriptionRef> matches) override {
    got.emplace_back(event->id, std::move(matches));
  }
};

std::shared_ptr<const Event> makeEvent(int64_t kind, std::string pubkey,
                                       std::vector<std::vector<std::string>> tags,
                                       std::string content = "") {
  static int counter = 0;
  Event e;
  e.id = std::to_string(++counter);
  e.pubkey = std::move(pubkey);
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  // As parsing does: the hub matches searches against the text prepared with `raw`.
  refreshRaw(e);
  return std::make_shared<const Event>(std::move(e));
}

std::shared_ptr<const std::vector<Filter>> filters(std::vector<Filter> list) {
  return std::make_shared<const std::vector<Filter>>(std::move(list));
}

Filter searchFilter(std::string text) {
  Filter f;
  f.kinds = {kKindCard};
  f.search = text;
  f.searchTerms = searchTerms(text);
  return f;
}

TEST(HubTest, DirectMessagesReachOnlyTheConnectionsOfTheirAuthorAndRecipients) {
  Hub hub;
  auto a = std::make_shared<Recorder>(), b = std::make_shared<Recorder>(),
       c = std::make_shared<Recorder>();
  hub.add(kA, a);
  hub.add(kB, b);
  hub.add(kC, c);
  Filter anyDm;
  anyDm.kinds = {kKindDirectMessage};
  for (auto* s : {a.get(), b.get(), c.get()}) hub.subscribe(s, {"dm", 1}, filters({anyDm}));
  auto dm = makeEvent(kKindDirectMessage, kA, {{"p", kB}});
  hub.publish(dm);
  ASSERT_EQ(a->got.size(), 1u);
  ASSERT_EQ(b->got.size(), 1u);
  EXPECT_EQ(b->got[0].second, (std::vector<SubscriptionRef>{{"dm", 1}}));
  EXPECT_TRUE(c->got.empty());
}

TEST(HubTest, NamesEachMatchingSubscriptionWithItsGeneration) {
  Hub hub;
  auto a = std::make_shared<Recorder>();
  hub.add(kA, a);
  Filter cards;
  cards.kinds = {kKindCard};
  Filter dms;
  dms.kinds = {kKindDirectMessage};
  hub.subscribe(a.get(), {"cards", 3}, filters({dms, cards}));
  hub.subscribe(a.get(), {"dms", 4}, filters({dms}));
  hub.subscribe(a.get(), {"rust", 5}, filters({searchFilter("rust")}));
  hub.subscribe(a.get(), {"go", 6}, filters({searchFilter("golang")}));
  hub.publish(makeEvent(kKindCard, kB, {{"d", "card"}, {"name", "Lin"}, {"t", "Rust"}}, "hi"));
  ASSERT_EQ(a->got.size(), 1u);
  EXPECT_EQ(a->got[0].second, (std::vector<SubscriptionRef>{{"cards", 3}, {"rust", 5}}));

  // A withdrawn card is found by no search; a closed subscription gets nothing.
  hub.unsubscribe(a.get(), "cards");
  hub.publish(makeEvent(kKindCard, kB, {{"d", "card"}, {"t", "Rust"}, {"deleted", "1"}}));
  EXPECT_EQ(a->got.size(), 1u);
}

// Live matching holds values in hash sets; it must select exactly what the filter itself
// selects, with many values or few, on either side.
TEST(HubTest, LiveFiltersMatchAsTheirFilterDoes) {
  std::vector<std::string> many;
  for (int i = 0; i < 500; ++i) many.push_back("v" + std::to_string(i));
  std::vector<std::vector<std::string>> cardTags{{"d", "card"}};
  for (int i = 0; i < 99; ++i) cardTags.push_back({"t", "w" + std::to_string(i)});
  auto tagged = [&](std::string last) {
    auto tags = cardTags;
    tags.push_back({"t", std::move(last)});
    return makeEvent(kKindCard, kB, tags, "rust");
  };
  auto tagFilter = [](std::vector<std::pair<std::string, std::vector<std::string>>> tags) {
    Filter f;
    f.tags = std::move(tags);
    return f;
  };
  Filter byAuthors;
  byAuthors.authors = {kA, kB};
  Filter byIds;
  byIds.ids = {"no such id"};
  Filter dmKinds;
  dmKinds.kinds = {kKindDirectMessage};
  Filter until;
  until.until = -1;
  Filter rustCards = searchFilter("rust");
  rustCards.tags = {{"t", many}};
  struct Case {
    const char* name;
    Filter filter;
    std::shared_ptr<const Event> event;
  };
  const Case cases[] = {
      {"many values, last tag matches", tagFilter({{"t", many}}), tagged("v499")},
      {"many values, none matches", tagFilter({{"t", many}}), tagged("x")},
      {"one value among 100 tags", tagFilter({{"t", {"w42"}}}), tagged("x")},
      {"a tag name the event lacks", tagFilter({{"p", {"w42"}}}), tagged("x")},
      {"every tag name must match", tagFilter({{"t", {"w1"}}, {"d", {"other"}}}), tagged("x")},
      {"two tag names both match", tagFilter({{"t", many}, {"d", {"card"}}}), tagged("v3")},
      {"a value is not a name", tagFilter({{"t", {"t"}}}), tagged("x")},
      {"authors", byAuthors, tagged("x")},
      {"ids", byIds, tagged("x")},
      {"kinds", dmKinds, tagged("x")},
      {"until", until, tagged("x")},
      {"search and tags", rustCards, tagged("v7")},
      {"search and tags, tag misses", rustCards, tagged("x")},
  };
  int matched = 0;
  for (const auto& c : cases) {
    LiveFilter live(c.filter);
    EventTags tags = indexTags(*c.event);
    bool expected = c.filter.matches(*c.event);
    EXPECT_EQ(live.matches(*c.event, &tags, nullptr), expected) << c.name;
    matched += expected;
  }
  // The table holds both outcomes.
  EXPECT_GT(matched, 2);
  EXPECT_LT(matched, static_cast<int>(std::size(cases)) - 2);
}

// Other kinds than direct messages reach only the connections whose subscriptions name the kind
// or no kind, and each connection once, however its subscriptions change.
TEST(HubTest, OtherKindsReachTheSubscriptionsThatNameTheirKindOrNone) {
  Hub hub;
  auto dmOnly = std::make_shared<Recorder>(), cards = std::make_shared<Recorder>(),
       anything = std::make_shared<Recorder>(), both = std::make_shared<Recorder>();
  hub.add(kA, dmOnly);
  hub.add(kB, cards);
  hub.add(kC, anything);
  hub.add(kC, both);
  Filter dm;
  dm.kinds = {kKindDirectMessage};
  Filter card;
  card.kinds = {kKindCard};
  Filter any;
  hub.subscribe(dmOnly.get(), {"dm", 1}, filters({dm}));
  hub.subscribe(cards.get(), {"dm", 1}, filters({dm}));
  hub.subscribe(cards.get(), {"plaza", 2}, filters({dm, card}));
  hub.subscribe(anything.get(), {"all", 3}, filters({any}));
  hub.subscribe(both.get(), {"plaza", 4}, filters({card}));
  hub.subscribe(both.get(), {"all", 5}, filters({any, card}));

  auto publishCard = [&] {
    hub.publish(makeEvent(kKindCard, kA, {{"d", "card"}, {"name", "Lin"}}));
  };
  publishCard();
  EXPECT_TRUE(dmOnly->got.empty());
  ASSERT_EQ(cards->got.size(), 1u);
  EXPECT_EQ(cards->got[0].second, (std::vector<SubscriptionRef>{{"plaza", 2}}));
  EXPECT_EQ(anything->got.size(), 1u);
  ASSERT_EQ(both->got.size(), 1u);
  EXPECT_EQ(both->got[0].second, (std::vector<SubscriptionRef>{{"all", 5}, {"plaza", 4}}));

  // Closing and replacing subscriptions moves the connection in and out.
  hub.unsubscribe(cards.get(), "plaza");
  hub.subscribe(dmOnly.get(), {"dm", 6}, filters({card}));
  hub.unsubscribe(both.get(), "all");
  hub.subscribe(anything.get(), {"all", 7}, filters({dm}));
  publishCard();
  EXPECT_EQ(cards->got.size(), 1u);
  ASSERT_EQ(dmOnly->got.size(), 1u);
  EXPECT_EQ(dmOnly->got[0].second, (std::vector<SubscriptionRef>{{"dm", 6}}));
  EXPECT_EQ(anything->got.size(), 1u);
  ASSERT_EQ(both->got.size(), 2u);
  EXPECT_EQ(both->got[1].second, (std::vector<SubscriptionRef>{{"plaza", 4}}));

  // A removed connection gets nothing, though another of its key stays.
  hub.remove(kC, both.get());
  publishCard();
  EXPECT_EQ(both->got.size(), 2u);
  EXPECT_EQ(dmOnly->got.size(), 2u);
}

// A connection that ended without being removed leaves an expired entry behind; removing a live
// connection of the same key must remove its entry wherever the expired one stands.
TEST(HubTest, RemoveTakesTheLiveEntryOutWhateverExpiredEntriesComeFirst) {
  for (bool expiredFirst : {true, false}) {
    Hub hub;
    auto live = std::make_shared<Recorder>();
    auto gone = std::make_shared<Recorder>();
    Filter anyDm;
    anyDm.kinds = {kKindDirectMessage};
    if (expiredFirst) hub.add(kA, gone);
    hub.add(kA, live);
    if (!expiredFirst) hub.add(kA, gone);
    hub.subscribe(live.get(), {"dm", 1}, filters({anyDm}));
    gone.reset();

    hub.remove(kA, live.get());
    EXPECT_EQ(hub.size(), 0u) << expiredFirst;
    hub.publish(makeEvent(kKindDirectMessage, kB, {{"p", kA}}));
    EXPECT_TRUE(live->got.empty()) << expiredFirst;
  }
}

TEST(HubTest, ALoginAsAnotherKeyMovesTheConnection) {
  Hub hub;
  auto s = std::make_shared<Recorder>();
  Filter anyDm;
  anyDm.kinds = {kKindDirectMessage};
  hub.add(kA, s);
  hub.add(kB, s);
  hub.subscribe(s.get(), {"dm", 1}, filters({anyDm}));
  hub.publish(makeEvent(kKindDirectMessage, kC, {{"p", kA}}));
  EXPECT_TRUE(s->got.empty());
  hub.publish(makeEvent(kKindDirectMessage, kC, {{"p", kB}}));
  EXPECT_EQ(s->got.size(), 1u);
  EXPECT_EQ(hub.size(), 1u);
}

}  // namespace
}  // namespace pairloom
