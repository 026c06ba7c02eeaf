#include "admin/admin_gate.h"

#include <algorithm>

namespace pairloom {

int64_t AdminGate::lockedFor(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end() || it->second.lockedUntil <= now) return 0;
  auto left = it->second.lockedUntil - now;
  return std::chrono::ceil<std::chrono::seconds>(left).count();
}

void AdminGate::failed(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    if (entries_.size() >= policy_.maxAddresses) evict(now);
    it = entries_.emplace(address, Entry{}).first;
  }
  Entry& entry = it->second;
  // A quiet window forgets the past: the count and the doubling start again.
  if (entry.failures > 0 && now - entry.firstFailure > policy_.window) entry.failures = 0;
  if (entry.lockouts > 0 && now - entry.lastFailure > policy_.window) entry.lockouts = 0;
  if (entry.failures == 0) entry.firstFailure = now;
  entry.lastFailure = now;
  if (++entry.failures < policy_.failures) return;
  int doublings = std::min(entry.lockouts, policy_.maxDoublings);
  entry.lockedUntil = now + policy_.lockout * (int64_t{1} << doublings);
  entry.failures = 0;
  ++entry.lockouts;
}

void AdminGate::succeeded(const std::string& address) {
  std::lock_guard lock(mutex_);
  entries_.erase(address);
}

size_t AdminGate::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void AdminGate::evict(Clock::time_point now) {
  // First whatever no longer matters: not locked and quiet for a whole window.
  std::erase_if(entries_, [&](const auto& item) {
    return item.second.lockedUntil <= now && now - item.second.lastFailure > policy_.window;
  });
  if (entries_.size() < policy_.maxAddresses) return;
  auto stalest = std::min_element(
      entries_.begin(), entries_.end(),
      [](const auto& a, const auto& b) { return a.second.lastFailure < b.second.lastFailure; });
  entries_.erase(stalest);
}

}  // namespace pairloom
