// What one connection owes its client, in the order it must arrive: replies, the stored events
// of each subscription followed by its EOSE, and live events. Transport-free: the connection
// writes front() and calls written() when the write is done. Not thread-safe: one connection's
// strand owns it.
//
// Every byte a client can make the relay hold for it counts: the queue and the live events held
// back during a replay against the connection's queue cap (past it the client is dropped), the
// live events also against a budget of all connections together, the stored events read and not
// yet sent against the connection's replay share and a budget of all connections together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nostr/event.h"
#include "settings.h"

namespace pairloom {

// Bytes shared by all connections. Thread-safe.
class ByteBudget {
 public:
  explicit ByteBudget(size_t cap) : cap_(cap) {}
  // Takes `bytes`; false (and nothing taken) when that would pass the cap.
  bool take(size_t bytes);
  // Takes `bytes` past the cap if need be.
  void force(size_t bytes);
  void give(size_t bytes);
  size_t used() const { return used_.load(); }
  // Counts the connections that hold some of the budget, for their fair share of it.
  void hold() { ++holders_; }
  void release() { --holders_; }
  // The cap divided among the connections that hold some of it, and never below `floor`.
  size_t share(size_t floor) const;

 private:
  const size_t cap_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> holders_{0};
};

class Outbox {
 public:
  using Clock = std::chrono::steady_clock;

  // `limits` and the budgets must outlive the outbox.
  Outbox(const Limits& limits, ByteBudget& replayBudget, ByteBudget& liveBudget);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  // Gives back what the outbox still holds of the shared budget.
  ~Outbox();

  // Queues a message. False when it does not fit under the queue cap: drop the client.
  [[nodiscard]] bool send(std::string text);

  // Opens the subscription `subId` (replacing one of that id) that waits for its stored events.
  void open(const std::string& subId, uint64_t generation);
  // Ends the subscription, if open, and gives back what it holds.
  void close(const std::string& subId);
  bool isOpen(const std::string& subId) const { return subs_.count(subId) != 0; }
  std::vector<std::string> subIds() const;

  // How many bytes of stored events a new REQ may read: its share of the connection's replay
  // bytes, less what replays and running queries hold. reserve() holds them while it runs.
  size_t replayRoom() const;
  void reserve(size_t bytes) { reserved_ += bytes; }
  void unreserve(size_t bytes) { reserved_ -= bytes; }

  // The stored events of `subId` (newest first, `bytes` in all) are read: they go out in turns
  // with other replays while the queue is short, then its EOSE, then the live events held back
  // meanwhile. False when the shared budget cannot take them: nothing is kept, the caller
  // refuses the REQ. A subscription closed or replaced meanwhile takes nothing.
  [[nodiscard]] bool replay(const std::string& subId, uint64_t generation,
                            std::vector<std::string> events, size_t bytes,
                            Clock::time_point now = Clock::now());

  // A live event that matched the subscription: sent when its replay is done, held back until
  // then. False when it does not fit under the queue cap, or when the shared live budget is used
  // up while this connection already holds more than its share of it (the budget divided among
  // the connections holding live events, at least kLiveFloor): drop the client. Within its share
  // a connection is let past the budget, so that those holding the most go first, and clients
  // that read, even a moment behind, keep getting their events while non-readers fill it.
  [[nodiscard]] bool deliver(const std::string& subId, uint64_t generation,
                             const std::shared_ptr<const Event>& event,
                             Clock::time_point now = Clock::now());

  // The message to write next; only when !empty().
  const std::string& front() const { return queue_.front().text; }
  bool empty() const { return queue_.empty(); }
  size_t queuedMessages() const { return queue_.size(); }
  // The front message is written: it leaves the queue, and replays waiting for room go on.
  void written(Clock::time_point now = Clock::now());

  // True while stored events wait to be sent and the client has read nothing for the stall
  // limit, or while a live event has waited in the queue for the live stall limit: it holds its
  // share of a budget without using it. A client that reads a message now and then still
  // stalls when its live events keep waiting.
  bool stalled(Clock::time_point now) const;
  bool replaying() const { return !turns_.empty(); }
  // Something the stall limits watch is waiting: a replay, or live events in the queue.
  bool owing() const { return !turns_.empty() || !liveSince_.empty(); }

  // Drops every queued message and subscription, giving back what they hold.
  void clear();

  size_t queuedBytes() const { return queuedBytes_; }
  size_t heldBytes() const { return heldBytes_; }
  size_t replayBytes() const { return replayBytes_; }
  // Live events queued or held back, as the live budget counts them.
  size_t liveBytes() const { return liveBytes_; }

  // A replay goes out while the queue is below this; the rest waits for the client to read.
  static constexpr size_t kReplayLowWater = 1024 * 1024;
  // What one replay sends before the next one waiting gets its turn.
  static constexpr size_t kReplayTurn = 256 * 1024;
  // Live bytes a connection may hold when the shared live budget is used up: a client that reads
  // gets a commit's burst of events at once, dozens of them, and must not be dropped for it.
  static constexpr size_t kLiveFloor = 1024 * 1024;

 private:
  struct Subscription {
    uint64_t generation = 0;
    // EOSE queued: events go out as they come.
    bool live = false;
    // Stored events still to send, newest first, from `next` on, and their size.
    std::vector<std::string> stored;
    size_t next = 0;
    size_t storedBytes = 0;
    // Live events that came before EOSE; sent after it.
    std::vector<std::shared_ptr<const Event>> held;
  };

  struct Queued {
    std::string text;
    // A live event: counted in liveBytes_ until written.
    bool live = false;
  };
  void enqueue(std::string text, bool live = false, Clock::time_point now = {});
  // Counts `bytes` of live events against the connection and the shared budget.
  bool takeLive(size_t bytes);
  void giveLive(size_t bytes);
  // Counts `bytes` more of live events held, and the connection among the holders.
  void addLive(size_t bytes);
  void pump(Clock::time_point now);
  void release(Subscription& sub);

  const Limits& limits_;
  ByteBudget& replayBudget_;
  ByteBudget& liveBudget_;
  std::map<std::string, Subscription> subs_;
  // Subscriptions whose stored events are being sent, in turn order.
  std::deque<std::pair<std::string, uint64_t>> turns_;
  std::deque<Queued> queue_;
  // When each live event in the queue was queued, oldest first (they leave in that order).
  std::deque<Clock::time_point> liveSince_;
  size_t queuedBytes_ = 0;
  size_t liveBytes_ = 0;
  size_t heldBytes_ = 0;
  size_t replayBytes_ = 0;
  size_t reserved_ = 0;
  Clock::time_point lastProgress_{};
};

}  // namespace pairloom
