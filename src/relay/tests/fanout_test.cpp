#include "live/fanout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pairloom {
namespace {

// Records live deliveries and answers in one log, so their order shows.
struct Log : Subscriber {
  std::vector<std::string> lines;
  void deliver(const std::shared_ptr<const Event>& event, std::vector<SubscriptionRef>) override {
    lines.push_back("event " + event->id);
  }
};

std::shared_ptr<const Event> directMessage(std::string id) {
  Event e;
  e.id = std::move(id);
  e.pubkey = std::string(64, 'a');
  e.kind = kKindDirectMessage;
  e.tags = {{"p", std::string(64, 'b')}};
  refreshRaw(e);
  return std::make_shared<const Event>(std::move(e));
}

TEST(FanoutTest, EventsPushedBeforeARunTakeThatOneRunInOrderEachBeforeItsAnswer) {
  Hub hub;
  auto log = std::make_shared<Log>();
  hub.add(std::string(64, 'a'), log);
  Filter dms;
  dms.kinds = {kKindDirectMessage};
  hub.subscribe(log.get(), {"dm", 1}, std::make_shared<const std::vector<Filter>>(1, dms));
  std::vector<std::function<void()>> scheduled;
  Fanout fanout(hub, [&](std::function<void()> task) { scheduled.push_back(std::move(task)); });

  for (std::string id : {"1", "2", "3"}) {
    fanout.push(directMessage(id), [&, id] { log->lines.push_back("ok " + id); });
  }
  // A foreign event has no answer to give.
  fanout.push(directMessage("4"), nullptr);
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_TRUE(log->lines.empty());
  scheduled[0]();
  EXPECT_EQ(log->lines, (std::vector<std::string>{"event 1", "ok 1", "event 2", "ok 2", "event 3",
                                                  "ok 3", "event 4"}));

  // Once a run has emptied the queue, the next push schedules a new one.
  fanout.push(directMessage("5"), [&] { log->lines.push_back("ok 5"); });
  ASSERT_EQ(scheduled.size(), 2u);
  scheduled[1]();
  EXPECT_EQ(log->lines.back(), "ok 5");
}

TEST(FanoutTest, WhatIsPushedDuringARunIsTakenByThatRun) {
  Hub hub;
  std::vector<std::function<void()>> scheduled;
  Fanout fanout(hub, [&](std::function<void()> task) { scheduled.push_back(std::move(task)); });
  std::vector<std::string> answered;
  fanout.push(directMessage("1"), [&] {
    answered.push_back("1");
    // As another commit's answer arriving while the fan-out thread works.
    fanout.push(directMessage("2"), [&] { answered.push_back("2"); });
  });
  ASSERT_EQ(scheduled.size(), 1u);
  scheduled[0]();
  EXPECT_EQ(answered, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(scheduled.size(), 1u);
}

// New live subscriptions are refused while the backlog is long: it counts what waits and what
// a run is matching, and nothing that is done.
TEST(FanoutTest, TheBacklogCountsEventsUntilTheirMatchingIsDone) {
  Hub hub;
  std::vector<std::function<void()>> scheduled;
  Fanout fanout(hub, [&](std::function<void()> task) { scheduled.push_back(std::move(task)); });
  std::vector<size_t> seen;
  for (std::string id : {"1", "2", "3"}) {
    fanout.push(directMessage(id), [&] { seen.push_back(fanout.backlog()); });
  }
  EXPECT_EQ(fanout.backlog(), 3u);
  ASSERT_EQ(scheduled.size(), 1u);
  scheduled[0]();
  // Each answer runs while its own event still counts.
  EXPECT_EQ(seen, (std::vector<size_t>{3, 2, 1}));
  EXPECT_EQ(fanout.backlog(), 0u);
}

}  // namespace
}  // namespace pairloom
