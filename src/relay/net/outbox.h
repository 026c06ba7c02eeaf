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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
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

 private:
  const size_t cap_;
  std::atomic<size_t> used_{0};
};

// Live events queued or held back, of all connections together, and who holds them. When they
// would pass the cap, room is made by closing connections, chosen by whether they read rather
// than by how much they hold: a listener a little behind holds as much as a non-reader does
// after a few seconds, but it drains, and the non-reader never does. Thread-safe.
class LiveBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // One connection's part. Its fields belong to the budget (read and written under its lock);
  // the connection sets `evict` once, before it takes anything.
  struct Stake {
    // Called, on the thread that needed the room and without the budget's lock, when the
    // connection is chosen to make room: it must close soon.
    std::function<void()> evict;

   private:
    friend class LiveBudget;
    size_t bytes = 0;
    // Since when it has owed live events that it could have read and has written nothing; none
    // while all it holds waits for the relay's own query (the relay's delay, not the client's).
    std::optional<Clock::time_point> owingSince;
    // Since when its oldest live event waits to be written: how far behind it has fallen. A
    // client reading a trickle to look alive writes often, yet falls ever further behind.
    std::optional<Clock::time_point> behindSince;
    // Chosen to make room: its bytes no longer count, and it takes no more.
    bool evicted = false;
  };

  explicit LiveBudget(size_t cap) : cap_(cap) {}

  // Takes `bytes` for `stake`. When that would pass the cap, connections are evicted to make room
  // in this order: those owing for kReadingGrace or more, longest first; then those whose bytes
  // all wait for a query, largest first; then the readers, furthest behind first. An evicted
  // connection's bytes leave the count at once, whenever its connection gets round to closing,
  // so the room is there for the one asking. False (nothing taken; `stake` is evicted) when
  // `stake` itself comes first; false too once it was evicted.
  [[nodiscard]] bool take(Stake& stake, size_t bytes, Clock::time_point now);
  // Takes `bytes` past the cap if need be: a few bytes more for what is already counted.
  void force(Stake& stake, size_t bytes);
  void give(Stake& stake, size_t bytes);
  // Where `stake` stands for the choice above: owing since `owing`, or (none) only waiting for
  // its query; its oldest queued live event waiting since `behind`.
  void owe(Stake& stake, std::optional<Clock::time_point> owing,
           std::optional<Clock::time_point> behind);

  size_t used() const;
  // Bytes of evicted connections not yet given back: no longer counted in used(), still in
  // memory until those connections close.
  size_t leaving() const;
  size_t cap() const { return cap_; }

  // A connection that has written something within this long counts as reading. Writes finish as
  // the kernel takes the bytes, so a client that reads does so every few milliseconds even when
  // far behind; a non-reader stops once the socket's buffers are full.
  static constexpr auto kReadingGrace = std::chrono::seconds(2);

 private:
  // The connection to evict next, or null when none is left.
  Stake* victim(Stake& asking, Clock::time_point now) const;
  // Marks `stake` as going and takes its bytes out of the count.
  void evict(Stake& stake);

  const size_t cap_;
  mutable std::mutex mutex_;
  size_t used_ = 0;
  size_t leaving_ = 0;
  std::unordered_set<Stake*> holders_;
};

class Outbox {
 public:
  using Clock = std::chrono::steady_clock;

  // `limits` and the budgets must outlive the outbox.
  Outbox(const Limits& limits, ByteBudget& replayBudget, LiveBudget& liveBudget);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  // Gives back what the outbox still holds of the shared budget.
  ~Outbox();

  // Called from another thread when the live budget chooses this connection to make room (see
  // LiveBudget::Stake::evict). Set before anything is delivered.
  void onEvicted(std::function<void()> evict) { stake_.evict = std::move(evict); }

  // Queues a message. False when it does not fit under the queue cap: drop the client.
  [[nodiscard]] bool send(std::string text);

  // Opens the subscription `subId` (replacing one of that id) that waits for its stored events.
  // Until replay() hands them over, the live events held back for it are the relay's delay: the
  // live budget does not choose the connection for them while it has other choices.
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
  // then. False when it does not fit under the queue cap, or when the shared live budget has no
  // room and this connection is the one to go (see LiveBudget::take): drop the client.
  [[nodiscard]] bool deliver(const std::string& subId, uint64_t generation,
                             const std::shared_ptr<const Event>& event,
                             Clock::time_point now = Clock::now());

  // The message to write next; only when !empty().
  const std::string& front() const { return queue_.front().text; }
  // The message `i` places behind the front; only when i < queuedMessages().
  const std::string& at(size_t i) const { return queue_[i].text; }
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
  // Of those, the ones held back for subscriptions whose query has not answered yet.
  size_t waitingBytes() const { return waitingBytes_; }

  // A replay goes out while the queue is below this; the rest waits for the client to read.
  static constexpr size_t kReplayLowWater = 1024 * 1024;
  // What one replay sends before the next one waiting gets its turn.
  static constexpr size_t kReplayTurn = 256 * 1024;

 private:
  struct Subscription {
    uint64_t generation = 0;
    // EOSE queued: events go out as they come.
    bool live = false;
    // The stored events are not handed over yet: the relay's query is still running.
    bool querying = true;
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
  bool takeLive(size_t bytes, Clock::time_point now);
  void giveLive(size_t bytes);
  // Tells the live budget whether the connection owes live events it could read, as of `now`;
  // `restart`: it has just written something, so its clock starts again.
  void owe(Clock::time_point now, bool restart = false);
  void pump(Clock::time_point now);
  void release(Subscription& sub);

  const Limits& limits_;
  ByteBudget& replayBudget_;
  LiveBudget& liveBudget_;
  LiveBudget::Stake stake_;
  std::map<std::string, Subscription> subs_;
  // Subscriptions whose stored events are being sent, in turn order.
  std::deque<std::pair<std::string, uint64_t>> turns_;
  std::deque<Queued> queue_;
  // When each live event in the queue was queued, oldest first (they leave in that order).
  std::deque<Clock::time_point> liveSince_;
  size_t queuedBytes_ = 0;
  size_t liveBytes_ = 0;
  size_t waitingBytes_ = 0;
  // What the live budget was last told (see owe()).
  bool owing_ = false;
  // When it began to owe, and when it last wrote something while owing.
  Clock::time_point owingStart_{};
  Clock::time_point owingSince_{};
  std::optional<Clock::time_point> behindSince_;
  size_t heldBytes_ = 0;
  size_t replayBytes_ = 0;
  size_t reserved_ = 0;
  Clock::time_point lastProgress_{};
};

}  // namespace pairloom
