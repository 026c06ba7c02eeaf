#include "ip_table.h"

#include <algorithm>

namespace pairloom {

bool Bucket::take(std::chrono::steady_clock::time_point now, double rate, double burst) {
  if (tokens < 0) {
    tokens = burst;
  } else {
    tokens = std::min(burst, tokens + rate * std::chrono::duration<double>(now - last).count());
  }
  last = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

bool Bucket::full(std::chrono::steady_clock::time_point now, double rate, double burst) const {
  return tokens < 0 || tokens + rate * std::chrono::duration<double>(now - last).count() >= burst;
}

bool IpTable::connect(const std::string& ip, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  sweep(now);
  if (connections_ >= limits_.maxConnections) return false;
  auto& entry = entries_[ip];
  if (entry.connections >= limits_.maxConnectionsPerIp) return false;
  ++entry.connections;
  ++connections_;
  return true;
}

void IpTable::disconnect(const std::string& ip) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(ip);
  if (it == entries_.end() || it->second.connections == 0) return;
  --it->second.connections;
  --connections_;
}

bool IpTable::takeEvent(const std::string& ip, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return entries_[ip].events.take(now, limits_.eventsPerSecondPerIp, limits_.eventBurstPerIp);
}

bool IpTable::takeReq(const std::string& ip, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return entries_[ip].reqs.take(now, limits_.reqsPerSecondPerIp, limits_.reqBurstPerIp);
}

size_t IpTable::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void IpTable::sweep(Clock::time_point now) {
  if (now - lastSweep_ < std::chrono::seconds(1)) return;
  lastSweep_ = now;
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& e = item.second;
    return e.connections == 0 &&
           e.events.full(now, limits_.eventsPerSecondPerIp, limits_.eventBurstPerIp) &&
           e.reqs.full(now, limits_.reqsPerSecondPerIp, limits_.reqBurstPerIp);
  });
}

}  // namespace pairloom
