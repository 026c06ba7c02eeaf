#include "net/outbox.h"

#include <algorithm>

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

size_t ByteBudget::share(size_t floor) const {
  return std::max(floor, cap_ / std::max<size_t>(1, holders_.load()));
}

Outbox::Outbox(const Limits& limits, ByteBudget& replayBudget, ByteBudget& liveBudget)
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

bool Outbox::takeLive(size_t bytes) {
  if (!liveBudget_.take(bytes)) {
    // Past the total, whoever holds more than a fair share goes: the non-readers that filled
    // it, not a reader that is a moment behind.
    if (liveBytes_ + bytes > liveBudget_.share(kLiveFloor)) return false;
    liveBudget_.force(bytes);
  }
  addLive(bytes);
  return true;
}

void Outbox::addLive(size_t bytes) {
  if (liveBytes_ == 0 && bytes != 0) liveBudget_.hold();
  liveBytes_ += bytes;
}

void Outbox::giveLive(size_t bytes) {
  liveBytes_ -= bytes;
  liveBudget_.give(bytes);
  if (liveBytes_ == 0 && bytes != 0) liveBudget_.release();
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
  if (turns_.empty()) lastProgress_ = now;
  turns_.emplace_back(subId, generation);
  pump(now);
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
    if (!takeLive(text.size())) return false;
    enqueue(std::move(text), true, now);
    return true;
  }
  if (queuedBytes_ + heldBytes_ + event->raw.size() > limits_.maxQueuedBytesPerConnection) {
    return false;
  }
  if (!takeLive(event->raw.size())) return false;
  sub.held.push_back(event);
  heldBytes_ += event->raw.size();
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
      giveLive(event->raw.size());
      addLive(text.size());
      liveBudget_.force(text.size());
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
  if (liveBytes_ != 0) {
    liveBudget_.give(liveBytes_);
    liveBudget_.release();
  }
  liveBytes_ = 0;
}

}  // namespace pairloom
