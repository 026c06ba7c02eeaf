#include "net/outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  LiveBudget live(1 << 30);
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
  ByteBudget budget(1 << 30);
  LiveBudget live(1 << 30);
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
  ByteBudget budget(1 << 30);
  LiveBudget live(1 << 30);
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
  ByteBudget budget(3'100'000);
  LiveBudget live(1 << 30);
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
  ByteBudget budget(1 << 30);
  LiveBudget live(1 << 30);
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
  ByteBudget budget(1 << 30);
  LiveBudget live(1 << 30);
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

// One fan-out round after another, 100 ms apart, each with one 10 kB card for everyone: four
// hoarders that never read, a listener that reads a little behind, and one whose query has not
// answered yet. The budget takes 2 MB, filled after about 3 s; the hoarders have read nothing
// since the start and are chosen to go, while both listeners get every card. The chosen ones
// are slow to close (their sessions never get round to it here): what they hold leaves the count
// when they are chosen, so the live events counted stay under the budget at every moment and the
// listeners are never the ones refused.
TEST(OutboxTest, PastTheLiveBudgetNonReadersGoWhileReadersAndWaitingQueriesKeepEverything) {
  Limits limits;
  ByteBudget replays(1 << 30);
  LiveBudget live(2'000'000);
  Outbox::Clock::time_point t0{};
  std::vector<std::unique_ptr<Outbox>> hoarders;
  std::vector<Outbox*> evicted;
  for (int i = 0; i < 4; ++i) hoarders.push_back(std::make_unique<Outbox>(limits, replays, live));
  Outbox reader(limits, replays, live), waiting(limits, replays, live);
  for (auto& h : hoarders) h->onEvicted([&evicted, o = h.get()] { evicted.push_back(o); });
  bool readerEvicted = false, waitingEvicted = false;
  reader.onEvicted([&] { readerEvicted = true; });
  waiting.onEvicted([&] { waitingEvicted = true; });
  for (auto& h : hoarders) {
    h->open("s", 1);
    ASSERT_TRUE(replayStored(*h, "s", 1, 0, 0, 0, t0));
    drain(*h, t0);
  }
  reader.open("s", 1);
  ASSERT_TRUE(replayStored(reader, "s", 1, 0, 0, 0, t0));
  drain(reader, t0);
  waiting.open("s", 1);

  std::vector<std::string> readerGot;
  size_t peak = 0;
  for (int n = 1; n <= 100; ++n) {
    auto now = t0 + std::chrono::milliseconds(100 * n);
    auto card = liveEvent(n, 10'000);
    for (auto& h : hoarders) {
      if (std::find(evicted.begin(), evicted.end(), h.get()) != evicted.end()) {
        // Chosen already: it takes nothing more, and its session would drop it.
        EXPECT_FALSE(h->deliver("s", 1, card, now)) << n;
        continue;
      }
      ASSERT_TRUE(h->deliver("s", 1, card, now)) << n;
    }
    ASSERT_TRUE(reader.deliver("s", 1, card, now)) << n;
    ASSERT_TRUE(waiting.deliver("s", 1, card, now)) << n;
    peak = std::max(peak, live.used());
    // What the chosen still hold in memory is out of the count, not lost track of.
    size_t leaving = 0;
    for (Outbox* o : evicted) leaving += o->liveBytes();
    EXPECT_EQ(live.leaving(), leaving) << n;
    // The listener reads every third round, everything it has by then.
    if (n % 3 == 0) {
      for (auto& line : drain(reader, now)) readerGot.push_back(line);
    }
  }
  EXPECT_EQ(evicted.size(), 4u);
  EXPECT_FALSE(readerEvicted);
  EXPECT_FALSE(waitingEvicted);
  EXPECT_LE(peak, 2'000'000u);
  EXPECT_GT(peak, 1'900'000u);
  for (auto& line : drain(reader, t0 + seconds(11))) readerGot.push_back(line);
  EXPECT_EQ(readerGot.size(), 100u);
  EXPECT_EQ(readerGot.back(), "EVENT s 100");
  // Its query answers at last: nothing stored, then every card held back meanwhile.
  ASSERT_TRUE(replayStored(waiting, "s", 1, 0, 0, 0, t0 + seconds(11)));
  std::vector<std::string> waitingGot = drain(waiting, t0 + seconds(11));
  ASSERT_EQ(waitingGot.size(), 101u);
  EXPECT_EQ(waitingGot.front(), "EOSE s");
  EXPECT_EQ(waitingGot.back(), "EVENT s 100");
  EXPECT_EQ(live.used(), 0u);
  // The chosen close at last, giving back what they still held.
  for (Outbox* o : evicted) o->clear();
  EXPECT_EQ(live.leaving(), 0u);
}

// Which connection the budget closes to make room, when a connection asks for 100 bytes of a
// used-up budget of 1,000: each case lists the others' bytes, since when they have written
// nothing while owing what they could read (seconds before now; -1: all they hold waits for
// their query), and since when their oldest queued live event waits (-1: as long as they owe).
TEST(LiveBudgetTest, ChoosesWhoGoesByWhetherTheyRead) {
  struct Other {
    size_t bytes;
    double owingFor;
    double behindFor = -1;
  };
  struct Case {
    const char* name;
    std::vector<Other> others;
    double askerOwingFor;  // -1: the asker owes nothing it could read
    size_t askerBytes;
    int evicted;  // index into others; -1: none, the asker is refused
  };
  const std::vector<Case> cases = {
      {"the longest non-reader, not the largest", {{600, 5}, {300, 20}, {100, 0.1}}, -1, 0, 1},
      {"a small non-reader before a large waiting one", {{900, -1}, {100, 3}}, -1, 0, 1},
      {"a waiting one before the readers", {{400, -1}, {600, 0.5}}, 0.2, 0, 0},
      {"the largest of those waiting", {{300, -1}, {700, -1}}, -1, 0, 1},
      {"readers: the one furthest behind", {{500, 0.5}, {500, 1.5}}, 0.1, 0, 1},
      // Reads a message now and then to look alive, and falls ever further behind.
      {"a trickle reader before one that keeps up", {{500, 0.5, 0.6}, {500, 0.1, 8}}, 0.1, 0, 1},
      {"the asker, when it has read nothing for longest", {{500, 3}, {300, 1}}, 10, 200, -1},
  };
  for (const Case& c : cases) {
    LiveBudget budget(1000);
    auto now = LiveBudget::Clock::time_point{} + seconds(100);
    auto ago = [&](double s) {
      return now - std::chrono::duration_cast<LiveBudget::Clock::duration>(
                       std::chrono::duration<double>(s));
    };
    std::vector<LiveBudget::Stake> others(c.others.size());
    std::vector<int> calls(c.others.size(), 0);
    LiveBudget::Stake asker;
    asker.evict = [] { ADD_FAILURE() << "the asker is refused, not evicted"; };
    if (c.askerBytes) {
      ASSERT_TRUE(budget.take(asker, c.askerBytes, now)) << c.name;
    }
    if (c.askerOwingFor >= 0) budget.owe(asker, ago(c.askerOwingFor), ago(c.askerOwingFor));
    for (size_t i = 0; i < others.size(); ++i) {
      others[i].evict = [&calls, i] { ++calls[i]; };
      ASSERT_TRUE(budget.take(others[i], c.others[i].bytes, now)) << c.name;
      const Other& o = c.others[i];
      if (o.owingFor >= 0) {
        budget.owe(others[i], ago(o.owingFor), ago(o.behindFor >= 0 ? o.behindFor : o.owingFor));
      }
    }
    bool taken = budget.take(asker, 100, now);
    EXPECT_EQ(taken, c.evicted >= 0) << c.name;
    for (size_t i = 0; i < others.size(); ++i) {
      EXPECT_EQ(calls[i], static_cast<int>(i) == c.evicted ? 1 : 0) << c.name << ", other " << i;
    }
    // Whoever goes, its bytes leave the count at once, before it gives them back by closing.
    size_t gone = c.evicted >= 0 ? c.others[static_cast<size_t>(c.evicted)].bytes : c.askerBytes;
    EXPECT_EQ(budget.leaving(), gone) << c.name;
    EXPECT_EQ(budget.used(), 1000 + (taken ? 100 : 0) - gone) << c.name;
    // An evicted connection takes nothing more.
    if (c.evicted >= 0) {
      EXPECT_FALSE(budget.take(others[static_cast<size_t>(c.evicted)], 1, now)) << c.name;
    } else {
      EXPECT_FALSE(budget.take(asker, 1, now)) << c.name;
    }
    budget.give(asker, taken ? c.askerBytes + 100 : c.askerBytes);
    for (size_t i = 0; i < others.size(); ++i) budget.give(others[i], c.others[i].bytes);
    EXPECT_EQ(budget.used(), 0u) << c.name;
    EXPECT_EQ(budget.leaving(), 0u) << c.name;
  }
}

// Connections chosen to go may take long to close (a peer that reads nothing holds its socket
// open): the room they leave is there at once, for one asker after another, and never turns
// into a refusal of a connection that reads. Two waves of non-readers fill the budget in turn,
// then a reader falls 900 bytes behind, while none of the evicted has given back a byte.
TEST(LiveBudgetTest, RoomMadeByEvictionIsThereBeforeTheEvictedClose) {
  LiveBudget budget(1000);
  auto now = LiveBudget::Clock::time_point{} + seconds(100);
  std::vector<LiveBudget::Stake> hoarders(10);
  std::vector<int> evictions(hoarders.size(), 0);
  for (size_t i = 0; i < hoarders.size(); ++i) {
    hoarders[i].evict = [&evictions, i] { ++evictions[i]; };
    ASSERT_TRUE(budget.take(hoarders[i], 200, now)) << i;
    budget.owe(hoarders[i], now - seconds(20 - static_cast<int>(i)), now - seconds(20));
    EXPECT_LE(budget.used(), 1000u);
  }
  // The first wave went to make room for the second.
  EXPECT_EQ(evictions, (std::vector<int>{1, 1, 1, 1, 1, 0, 0, 0, 0, 0}));
  LiveBudget::Stake reader;
  reader.evict = [] { ADD_FAILURE() << "the reader is evicted"; };
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(budget.take(reader, 100, now)) << i;
    budget.owe(reader, now, now);
  }
  EXPECT_EQ(evictions, std::vector<int>(hoarders.size(), 1));
  EXPECT_EQ(budget.used(), 900u);
  EXPECT_EQ(budget.leaving(), 2000u);
  for (auto& h : hoarders) budget.give(h, 200);
  budget.give(reader, 900);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.leaving(), 0u);
}

// Held back during a replay or queued after it, a live event that waits past the live stall
// limit stalls the connection, even while the client reads a message now and then.
TEST(OutboxTest, ALiveEventThatWaitsTooLongStallsTheConnection) {
  Limits limits;
  limits.liveStallSeconds = 30;
  ByteBudget replays(1 << 30);
  LiveBudget live(1 << 30);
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
