#include "net/outbox.h"

#include <algorithm>
#include <tuple>

#include "nostr/protocol.h"

namespace pairloom {

bool ByteBudget::take(size_t bytes) {
  size_t used = used_.load();
  do {
    if (used + bytes > cap_) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

void ByteBudget::force(size_t bytes) { used_ += bytes; }

void ByteBudget::give(size_t bytes) { used_ -= bytes; }

LiveBudget::Stake* LiveBudget::victim(Stake& asking, Clock::time_point now) const {
  // Smallest first: the class (0 not reading, 1 only waiting for its query, 2 reading), then
  // since when (the longest first), then the most bytes.
  using Rank = std::tuple<int, Clock::time_point, size_t>;
  auto rank = [&](const Stake& stake) -> Rank {
    if (!stake.owingSince) {
      // Owes nothing it could read: waiting for its query, or (the asking one) holding nothing.
      if (stake.bytes == 0) return {2, now, 0};
      return {1, Clock::time_point{}, ~stake.bytes};
    }
    if (now - *stake.owingSince >= kReadingGrace) return {0, *stake.owingSince, ~stake.bytes};
    return {2, stake.behindSince.value_or(*stake.owingSince), ~stake.bytes};
  };
  Stake* best = &asking;
  Rank bestRank = rank(asking);
  for (Stake* stake : holders_) {
    if (stake == &asking) continue;
    Rank r = rank(*stake);
    if (r < bestRank) {
      best = stake;
      bestRank = r;
    }
  }
  return best;
}

void LiveBudget::evict(Stake& stake) {
  stake.evicted = true;
  used_ -= stake.bytes;
  leaving_ += stake.bytes;
  holders_.erase(&stake);
}

bool LiveBudget::take(Stake& stake, size_t bytes, Clock::time_point now) {
  std::vector<std::function<void()>> evictions;
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    if (!stake.evicted) {
      taken = true;
      while (used_ + bytes > cap_) {
        Stake* next = victim(stake, now);
        if (next == &stake) {
          // Its session drops it on being refused; what it holds is given back now all the same.
          evict(stake);
          taken = false;
          break;
        }
        // Whenever its connection gets round to closing, the room is there now: a reader asking
        // for it is never the one refused because the evicted have not closed yet.
        evict(*next);
        if (next->evict) evictions.push_back(next->evict);
      }
      if (taken) {
        if (stake.bytes == 0 && bytes != 0) holders_.insert(&stake);
        stake.bytes += bytes;
        used_ += bytes;
      }
    }
  }
  for (auto& evicted : evictions) evicted();
  return taken;
}

void LiveBudget::force(Stake& stake, size_t bytes) {
  std::lock_guard lock(mutex_);
  stake.bytes += bytes;
  if (stake.evicted) {
    leaving_ += bytes;
    return;
  }
  if (stake.bytes != 0) holders_.insert(&stake);
  used_ += bytes;
}

void LiveBudget::give(Stake& stake, size_t bytes) {
  std::lock_guard lock(mutex_);
  stake.bytes -= bytes;
  if (stake.evicted) {
    leaving_ -= bytes;
    return;
  }
  used_ -= bytes;
  if (stake.bytes == 0) holders_.erase(&stake);
}

void LiveBudget::owe(Stake& stake, std::optional<Clock::time_point> owing,
                     std::optional<Clock::time_point> behind) {
  std::lock_guard lock(mutex_);
  stake.owingSince = owing;
  stake.behindSince = behind;
}

size_t LiveBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

size_t LiveBudget::leaving() const {
  std::lock_guard lock(mutex_);
  return leaving_;
}

Outbox::Outbox(const Limits& limits, ByteBudget& replayBudget, LiveBudget& liveBudget)
    : limits_(limits), replayBudget_(replayBudget), liveBudget_(liveBudget) {}

Outbox::~Outbox() { clear(); }

bool Outbox::send(std::string text) {
  if (queuedBytes_ + heldBytes_ + text.size() > limits_.maxQueuedBytesPerConnection) return false;
  enqueue(std::move(text));
  return true;
}

void Outbox::enqueue(std::string text, bool live, Clock::time_point now) {
  queuedBytes_ += text.size();
  if (live) liveSince_.push_back(now);
  queue_.push_back({std::move(text), live});
}

bool Outbox::takeLive(size_t bytes, Clock::time_point now) {
  if (!liveBudget_.take(stake_, bytes, now)) return false;
  liveBytes_ += bytes;
  return true;
}

void Outbox::giveLive(size_t bytes) {
  liveBytes_ -= bytes;
  liveBudget_.give(stake_, bytes);
}

// The owing clock starts when the connection begins to owe what it could read, and again at
// every message written: what it weighs is how long the client has read nothing. How far behind
// it is, the age of its oldest queued live event, a client cannot fake by reading a little.
void Outbox::owe(Clock::time_point now, bool restart) {
  bool owing = liveBytes_ > waitingBytes_;
  if (!owing) {
    if (owing_) liveBudget_.owe(stake_, std::nullopt, std::nullopt);
    owing_ = false;
    behindSince_.reset();
    return;
  }
  if (!owing_) owingStart_ = now;
  std::optional<Clock::time_point> behind =
      liveSince_.empty() ? std::optional(owingStart_) : std::optional(liveSince_.front());
  if (!owing_ || restart || behind != behindSince_) {
    if (!owing_ || restart) owingSince_ = now;
    liveBudget_.owe(stake_, owingSince_, behind);
  }
  owing_ = true;
  behindSince_ = behind;
}

void Outbox::open(const std::string& subId, uint64_t generation) {
  close(subId);
  subs_[subId].generation = generation;
}

void Outbox::release(Subscription& sub) {
  replayBytes_ -= sub.storedBytes;
  replayBudget_.give(sub.storedBytes);
  sub.storedBytes = 0;
  for (const auto& event : sub.held) {
    heldBytes_ -= event->raw.size();
    if (sub.querying) waitingBytes_ -= event->raw.size();
    giveLive(event->raw.size());
  }
  sub.held.clear();
}

void Outbox::close(const std::string& subId) {
  auto it = subs_.find(subId);
  if (it == subs_.end()) return;
  release(it->second);
  // Its turn goes too: a replay left waiting would count as one the client does not read.
  std::erase_if(turns_, [&](const auto& turn) { return turn.first == subId; });
  subs_.erase(it);
  owe(Clock::now());
}

std::vector<std::string> Outbox::subIds() const {
  std::vector<std::string> ids;
  for (const auto& [id, sub] : subs_) ids.push_back(id);
  return ids;
}

size_t Outbox::replayRoom() const {
  size_t held = replayBytes_ + reserved_;
  size_t free = limits_.maxReplayBytesPerConnection > held
                    ? limits_.maxReplayBytesPerConnection - held
                    : 0;
  return std::min(limits_.maxReplayBytesPerReq, free);
}

bool Outbox::replay(const std::string& subId, uint64_t generation,
                    std::vector<std::string> events, size_t bytes, Clock::time_point now) {
  auto it = subs_.find(subId);
  if (it == subs_.end() || it->second.generation != generation) return true;
  if (!replayBudget_.take(bytes)) return false;
  Subscription& sub = it->second;
  sub.stored = std::move(events);
  sub.next = 0;
  sub.storedBytes = bytes;
  replayBytes_ += bytes;
  // From here on the client is the one to read what was held back for it.
  sub.querying = false;
  for (const auto& event : sub.held) waitingBytes_ -= event->raw.size();
  if (turns_.empty()) lastProgress_ = now;
  turns_.emplace_back(subId, generation);
  pump(now);
  owe(now);
  return true;
}

bool Outbox::deliver(const std::string& subId, uint64_t generation,
                     const std::shared_ptr<const Event>& event, Clock::time_point now) {
  auto it = subs_.find(subId);
  if (it == subs_.end() || it->second.generation != generation) return true;
  Subscription& sub = it->second;
  if (sub.live) {
    std::string text = eventMessage(subId, event->raw);
    if (queuedBytes_ + heldBytes_ + text.size() > limits_.maxQueuedBytesPerConnection) {
      return false;
    }
    if (!takeLive(text.size(), now)) return false;
    enqueue(std::move(text), true, now);
    owe(now);
    return true;
  }
  if (queuedBytes_ + heldBytes_ + event->raw.size() > limits_.maxQueuedBytesPerConnection) {
    return false;
  }
  if (!takeLive(event->raw.size(), now)) return false;
  sub.held.push_back(event);
  heldBytes_ += event->raw.size();
  if (sub.querying) waitingBytes_ += event->raw.size();
  owe(now);
  return true;
}

void Outbox::pump(Clock::time_point now) {
  while (!turns_.empty() && queuedBytes_ < kReplayLowWater) {
    auto [subId, generation] = std::move(turns_.front());
    turns_.pop_front();
    auto it = subs_.find(subId);
    if (it == subs_.end() || it->second.generation != generation || it->second.live) continue;
    Subscription& sub = it->second;
    size_t turnEnd = queuedBytes_ + kReplayTurn;
    while (sub.next < sub.stored.size() && queuedBytes_ < kReplayLowWater &&
           queuedBytes_ < turnEnd) {
      std::string raw = std::move(sub.stored[sub.next++]);
      sub.storedBytes -= raw.size();
      replayBytes_ -= raw.size();
      replayBudget_.give(raw.size());
      // The raw text of a stored event starts with {"id":" and the 64-digit id; a live event
      // held back that the replay carries already is not sent twice.
      if (!sub.held.empty() && raw.size() > 71) {
        std::string_view id = std::string_view(raw).substr(7, 64);
        std::erase_if(sub.held, [&](const auto& event) {
          if (event->id != id) return false;
          heldBytes_ -= event->raw.size();
          giveLive(event->raw.size());
          return true;
        });
      }
      enqueue(eventMessage(subId, raw));
    }
    if (sub.next < sub.stored.size()) {
      turns_.emplace_back(std::move(subId), generation);
      continue;
    }
    std::vector<std::string>().swap(sub.stored);
    sub.next = 0;
    enqueue(eoseMessage(subId));
    for (const auto& event : sub.held) {
      heldBytes_ -= event->raw.size();
      // It stays counted as live, now by its message's size.
      std::string text = eventMessage(subId, event->raw);
      liveBytes_ += text.size() - event->raw.size();
      liveBudget_.force(stake_, text.size() - event->raw.size());
      enqueue(std::move(text), true, now);
    }
    sub.held.clear();
    sub.live = true;
  }
}

void Outbox::written(Clock::time_point now) {
  Queued& front = queue_.front();
  queuedBytes_ -= front.text.size();
  if (front.live) {
    giveLive(front.text.size());
    liveSince_.pop_front();
  }
  queue_.pop_front();
  lastProgress_ = now;
  if (!turns_.empty() && queuedBytes_ < kReplayLowWater) pump(now);
  // Progress: the clock of what it owes starts again.
  owe(now, true);
}

bool Outbox::stalled(Clock::time_point now) const {
  bool replay = !turns_.empty() && limits_.replayStallSeconds > 0 &&
                now - lastProgress_ >= std::chrono::seconds(limits_.replayStallSeconds);
  bool live = !liveSince_.empty() && limits_.liveStallSeconds > 0 &&
              now - liveSince_.front() >= std::chrono::seconds(limits_.liveStallSeconds);
  return replay || live;
}

void Outbox::clear() {
  for (auto& [id, sub] : subs_) release(sub);
  subs_.clear();
  turns_.clear();
  queue_.clear();
  liveSince_.clear();
  queuedBytes_ = 0;
  // What is left is the live events that were queued.
  liveBudget_.give(stake_, liveBytes_);
  liveBytes_ = 0;
  waitingBytes_ = 0;
  owe(Clock::now());
}

}  // namespace pairloom
