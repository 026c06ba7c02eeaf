#include "outbox.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pairloom {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// A stored event's text as the store returns it: {"id":"<64 hex>",...} padded to `size`.
std::string storedText(int n, size_t size = 200) {
  char id[65];
  std::snprintf(id, sizeof id, "%064d", n);
  std::string text = std::string(R"({"id":")") + id + R"(","content":")";
  text += std::string(size > text.size() + 2 ? size - text.size() - 2 : 0, 'x');
  return text + "\"}";
}

std::shared_ptr<const Event> liveEvent(int n, size_t size = 200) {
  Event e;
  e.raw = storedText(n, size);
  e.id = e.raw.substr(7, 64);
  return std::make_shared<const Event>(std::move(e));
}

// Writes everything queued, as a client that reads at once, and returns the messages as
// "TYPE sub n" lines (n: the event's number).
std::vector<std::string> drain(Outbox& outbox, Outbox::Clock::time_point now = {}) {
  std::vector<std::string> out;
  while (!outbox.empty()) {
    json m = json::parse(outbox.front());
    std::string line = m[0].get<std::string>() + " " + m[1].get<std::string>();
    if (m[0] == "EVENT") line += " " + std::to_string(std::stoi(m[2]["id"].get<std::string>()));
    out.push_back(line);
    outbox.written(now);
  }
  return out;
}

// Hands `outbox` the stored events numbered from `from` on, as a finished query would.
bool replayStored(Outbox& outbox, const std::string& subId, uint64_t generation, int from,
                  int count, size_t size, Outbox::Clock::time_point now = {}) {
  std::vector<std::string> texts;
  size_t bytes = 0;
  for (int i = from; i < from + count; ++i) {
    texts.push_back(storedText(i, size));
    bytes += texts.back().size();
  }
  return outbox.replay(subId, generation, std::move(texts), bytes, now);
}

TEST(OutboxTest, StoredEventsThenEoseThenLiveEventsHeldMeanwhileEachOnce) {
  Limits limits;
  ByteBudget budget(1 << 30);
  Outbox outbox(limits, budget);
  outbox.open("dm", 1);
  // Live events that come while the query runs: one the replay will carry too, one it will not.
  ASSERT_TRUE(outbox.deliver("dm", 1, liveEvent(2)));
  ASSERT_TRUE(outbox.deliver("dm", 1, liveEvent(9)));
  EXPECT_TRUE(outbox.empty());
  // An event for a subscription that was replaced since is not delivered.
  ASSERT_TRUE(outbox.deliver("dm", 0, liveEvent(7)));
  ASSERT_TRUE(replayStored(outbox, "dm", 1, 1, 3, 200));
  EXPECT_EQ(drain(outbox), (std::vector<std::string>{"EVENT dm 1", "EVENT dm 2", "EVENT dm 3",
                                                     "EOSE dm", "EVENT dm 9"}));
  ASSERT_TRUE(outbox.deliver("dm", 1, liveEvent(10)));
  EXPECT_EQ(drain(outbox), (std::vector<std::string>{"EVENT dm 10"}));
  EXPECT_EQ(outbox.heldBytes(), 0u);
  EXPECT_EQ(budget.used(), 0u);
}

TEST(OutboxTest, ReplaysTakeTurnsAndWaitForTheClientToRead) {
  Limits limits;
  ByteBudget budget(1 << 30);
  Outbox outbox(limits, budget);
  // 3 MB each: more than the low-water mark, so most waits in the replay, not the queue.
  outbox.open("a", 1);
  outbox.open("b", 2);
  ASSERT_TRUE(replayStored(outbox, "a", 1, 0, 300, 10'000));
  ASSERT_TRUE(replayStored(outbox, "b", 2, 1000, 300, 10'000));
  EXPECT_LE(outbox.queuedBytes(), Outbox::kReplayLowWater + 20'000);
  EXPECT_EQ(budget.used(), outbox.replayBytes());
  EXPECT_GT(outbox.replayBytes(), 4'000'000u);

  std::vector<std::string> order = drain(outbox);
  ASSERT_EQ(order.size(), 602u);
  // The first replay filled the queue alone; from then on they alternate in runs of about
  // kReplayTurn, so the second starts long before the first ends.
  auto firstB = std::find(order.begin(), order.end(), "EVENT b 1000") - order.begin();
  auto eoseA = std::find(order.begin(), order.end(), "EOSE a") - order.begin();
  EXPECT_LT(firstB, 150);
  EXPECT_LT(firstB + 100, eoseA);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(outbox.replayBytes(), 0u);
}

TEST(OutboxTest, AReplayThatIsNotReadStallsAndClosingGivesItsBytesBack) {
  Limits limits;
  limits.replayStallSeconds = 30;
  ByteBudget budget(1 << 30);
  Outbox outbox(limits, budget);
  Outbox::Clock::time_point t0{};
  outbox.open("big", 1);
  ASSERT_TRUE(replayStored(outbox, "big", 1, 0, 400, 10'000, t0));
  EXPECT_FALSE(outbox.stalled(t0 + seconds(29)));
  EXPECT_TRUE(outbox.stalled(t0 + seconds(30)));
  // Reading one message is progress.
  outbox.written(t0 + seconds(29));
  EXPECT_FALSE(outbox.stalled(t0 + seconds(58)));
  EXPECT_GT(budget.used(), 0u);
  outbox.close("big");
  EXPECT_EQ(budget.used(), 0u);
  // A client that closed its replay and then reads nothing is not stalled: it owes nothing.
  EXPECT_FALSE(outbox.replaying());
  EXPECT_FALSE(outbox.stalled(t0 + seconds(1000)));
}

TEST(OutboxTest, TheSharedBudgetRefusesAReplayThatDoesNotFit) {
  Limits limits;
  ByteBudget budget(3'100'000);
  Outbox first(limits, budget), second(limits, budget);
  first.open("s", 1);
  ASSERT_TRUE(replayStored(first, "s", 1, 0, 300, 10'000));
  second.open("s", 1);
  EXPECT_FALSE(replayStored(second, "s", 1, 0, 300, 10'000));
  EXPECT_TRUE(second.empty());
  // Once the first client has read its replay, the budget has room again.
  drain(first);
  ASSERT_TRUE(replayStored(second, "s", 1, 0, 300, 10'000));
  drain(second);
  EXPECT_EQ(budget.used(), 0u);
}

TEST(OutboxTest, TheQueueCapCountsHeldEventsAndRefusesPastIt) {
  Limits limits;
  limits.maxQueuedBytesPerConnection = 10'000;
  ByteBudget budget(1 << 30);
  Outbox outbox(limits, budget);
  outbox.open("dm", 1);
  ASSERT_TRUE(outbox.send(std::string(4'000, 'x')));
  ASSERT_TRUE(outbox.deliver("dm", 1, liveEvent(1, 4'000)));
  EXPECT_FALSE(outbox.deliver("dm", 1, liveEvent(2, 4'000)));
  EXPECT_FALSE(outbox.send(std::string(3'000, 'x')));
  EXPECT_TRUE(outbox.send(std::string(1'000, 'x')));
}

TEST(OutboxTest, ReplayRoomIsTheRequestShareLessWhatIsHeldAndReserved) {
  Limits limits;
  limits.maxReplayBytesPerReq = 1'000'000;
  limits.maxReplayBytesPerConnection = 1'500'000;
  ByteBudget budget(1 << 30);
  Outbox outbox(limits, budget);
  EXPECT_EQ(outbox.replayRoom(), 1'000'000u);
  outbox.reserve(1'000'000);
  EXPECT_EQ(outbox.replayRoom(), 500'000u);
  outbox.unreserve(1'000'000);
  outbox.open("s", 1);
  ASSERT_TRUE(replayStored(outbox, "s", 1, 0, 200, 10'000));
  EXPECT_LT(outbox.replayRoom(), 1'000'000u);
  EXPECT_EQ(outbox.replayRoom(), 1'500'000 - outbox.replayBytes());
}

}  // namespace
}  // namespace pairloom
