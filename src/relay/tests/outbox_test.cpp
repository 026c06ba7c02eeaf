#include "net/outbox.h"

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
  ByteBudget budget(1 << 30), live(1 << 30);
  Outbox outbox(limits, budget, live);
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
  ByteBudget budget(1 << 30), live(1 << 30);
  Outbox outbox(limits, budget, live);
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
  ByteBudget budget(1 << 30), live(1 << 30);
  Outbox outbox(limits, budget, live);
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
  ByteBudget budget(3'100'000), live(1 << 30);
  Outbox first(limits, budget, live), second(limits, budget, live);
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
  ByteBudget budget(1 << 30), live(1 << 30);
  Outbox outbox(limits, budget, live);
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
  ByteBudget budget(1 << 30), live(1 << 30);
  Outbox outbox(limits, budget, live);
  EXPECT_EQ(outbox.replayRoom(), 1'000'000u);
  outbox.reserve(1'000'000);
  EXPECT_EQ(outbox.replayRoom(), 500'000u);
  outbox.unreserve(1'000'000);
  outbox.open("s", 1);
  ASSERT_TRUE(replayStored(outbox, "s", 1, 0, 200, 10'000));
  EXPECT_LT(outbox.replayRoom(), 1'000'000u);
  EXPECT_EQ(outbox.replayRoom(), 1'500'000 - outbox.replayBytes());
}

// Live events count against a budget of all connections: past it a connection that holds more
// than the floor is refused (and dropped by its session), one that holds little still gets its
// events, and everything comes back as it is written or cleared.
TEST(OutboxTest, LiveEventsShareABudgetWithAFloorPerConnection) {
  Limits limits;
  ByteBudget replays(1 << 30), live(3'000'000);
  Outbox hoarder(limits, replays, live), reader(limits, replays, live);
  hoarder.open("s", 1);
  reader.open("s", 1);
  ASSERT_TRUE(replayStored(hoarder, "s", 1, 0, 0, 0));
  ASSERT_TRUE(replayStored(reader, "s", 1, 0, 0, 0));
  drain(hoarder);
  drain(reader);
  int n = 0;
  while (hoarder.deliver("s", 1, liveEvent(++n, 100'000))) ASSERT_LT(n, 100);
  EXPECT_GE(live.used(), 2'900'000u);
  EXPECT_LE(live.used(), 3'000'000u);
  // The reader holds nothing: it is let past the used-up budget, up to the floor.
  ASSERT_TRUE(reader.deliver("s", 1, liveEvent(1000, 100'000)));
  EXPECT_EQ(drain(reader), (std::vector<std::string>{"EVENT s 1000"}));
  hoarder.clear();
  EXPECT_EQ(live.used(), 0u);
  EXPECT_EQ(hoarder.liveBytes(), 0u);
}

// Past the total, each connection holding live events may keep its share of the budget: the
// non-readers that filled it are refused, a reader a little more than the floor behind is not.
TEST(OutboxTest, PastTheLiveBudgetThoseHoldingMoreThanTheirShareGoFirst) {
  Limits limits;
  ByteBudget replays(1 << 30), live(9'000'000);
  Outbox first(limits, replays, live), second(limits, replays, live), reader(limits, replays, live);
  for (Outbox* o : {&first, &second, &reader}) {
    o->open("s", 1);
    ASSERT_TRUE(replayStored(*o, "s", 1, 0, 0, 0));
    drain(*o);
  }
  int n = 0;
  // Two non-readers fill the budget between them.
  while (live.used() + 100'000 <= 9'000'000) {
    ++n;
    ASSERT_TRUE((n % 2 ? first : second).deliver("s", 1, liveEvent(n, 100'000)));
  }
  // The reader falls 1.5 MB behind, past the floor but within a third of the budget.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(reader.deliver("s", 1, liveEvent(++n, 100'000)));
  EXPECT_GT(reader.liveBytes(), Outbox::kLiveFloor);
  EXPECT_FALSE(first.deliver("s", 1, liveEvent(++n, 100'000)));
  EXPECT_FALSE(second.deliver("s", 1, liveEvent(++n, 100'000)));
  // Once it reads, what it held comes back, and the budget and its holders with it.
  EXPECT_EQ(drain(reader).size(), 15u);
  EXPECT_EQ(reader.liveBytes(), 0u);
  first.clear();
  second.clear();
  EXPECT_EQ(live.used(), 0u);
  EXPECT_EQ(live.share(1), 9'000'000u);
}

// Held back during a replay or queued after it, a live event that waits past the live stall
// limit stalls the connection, even while the client reads a message now and then.
TEST(OutboxTest, ALiveEventThatWaitsTooLongStallsTheConnection) {
  Limits limits;
  limits.liveStallSeconds = 30;
  ByteBudget replays(1 << 30), live(1 << 30);
  Outbox outbox(limits, replays, live);
  Outbox::Clock::time_point t0{};
  outbox.open("s", 1);
  ASSERT_TRUE(replayStored(outbox, "s", 1, 0, 0, 0, t0));
  drain(outbox, t0);
  EXPECT_FALSE(outbox.owing());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(outbox.deliver("s", 1, liveEvent(i), t0));
  EXPECT_TRUE(outbox.owing());
  // One message read every 20 seconds is progress of a kind, but the rest keep waiting.
  outbox.written(t0 + seconds(20));
  EXPECT_FALSE(outbox.stalled(t0 + seconds(29)));
  EXPECT_TRUE(outbox.stalled(t0 + seconds(30)));
  drain(outbox, t0 + seconds(31));
  EXPECT_FALSE(outbox.stalled(t0 + seconds(1000)));
  EXPECT_EQ(live.used(), 0u);

  // Events held back meanwhile count from when the replay ends.
  outbox.open("r", 2);
  ASSERT_TRUE(outbox.deliver("r", 2, liveEvent(7), t0));
  EXPECT_GT(live.used(), 0u);
  ASSERT_TRUE(replayStored(outbox, "r", 2, 0, 1, 200, t0 + seconds(100)));
  EXPECT_FALSE(outbox.stalled(t0 + seconds(129)));
  EXPECT_TRUE(outbox.stalled(t0 + seconds(130)));
  EXPECT_EQ(drain(outbox), (std::vector<std::string>{"EVENT r 0", "EOSE r", "EVENT r 7"}));
  EXPECT_EQ(live.used(), 0u);
}

}  // namespace
}  // namespace pairloom
