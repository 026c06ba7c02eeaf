#include "net/ip_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace pairloom {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The address or its /64 in a canonical form; "" when `ip` is no address.
std::string addressGroup(std::string_view ip) {
  std::string text(ip);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  char out[INET6_ADDRSTRLEN] = {};
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    return inet_ntop(AF_INET, &a4, out, sizeof out) ? out : "";
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return "";
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a6.s6_addr, mapped, 12) == 0) {
    std::memcpy(&a4, a6.s6_addr + 12, 4);
    return inet_ntop(AF_INET, &a4, out, sizeof out) ? out : "";
  }
  std::memset(a6.s6_addr + 8, 0, 8);
  if (!inet_ntop(AF_INET6, &a6, out, sizeof out)) return "";
  return std::string(out) + "/64";
}

}  // namespace

std::string clientAddress(std::string_view peerIp, std::string_view forwardedFor,
                          const std::vector<AddressRange>& trustedProxies) {
  std::string peer = addressGroup(peerIp);
  if (peer.empty()) return std::string(peerIp);
  if (!addressInRanges(peerIp, trustedProxies)) return peer;
  std::string client = peer;
  while (!forwardedFor.empty()) {
    size_t comma = forwardedFor.rfind(',');
    std::string_view hop =
        trimmed(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
    forwardedFor = comma == std::string_view::npos ? "" : forwardedFor.substr(0, comma);
    std::string group = addressGroup(hop);
    // A hop that is no address: whoever wrote it cannot be told apart, so the last proxy that
    // handed it over stands for them.
    if (group.empty()) break;
    client = group;
    if (!addressInRanges(std::string(hop), trustedProxies)) break;
  }
  return client;
}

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

bool IpTable::connect(const std::string& ip, Clock::time_point now, bool capped) {
  std::lock_guard lock(mutex_);
  sweep(now);
  if (connections_ >= limits_.maxConnections) return false;
  auto& entry = entries_[ip];
  if (capped && entry.connections >= limits_.maxConnectionsPerIp) return false;
  ++entry.connections;
  ++connections_;
  return true;
}

bool IpTable::move(const std::string& from, const std::string& to) {
  std::lock_guard lock(mutex_);
  // Staying put still answers whether the address is within its cap, for a connection that was
  // taken uncapped.
  if (from == to) {
    auto it = entries_.find(from);
    return it != entries_.end() && it->second.connections <= limits_.maxConnectionsPerIp;
  }
  auto source = entries_.find(from);
  if (source == entries_.end() || source->second.connections == 0) return false;
  auto& target = entries_[to];
  if (target.connections >= limits_.maxConnectionsPerIp) return false;
  --source->second.connections;
  ++target.connections;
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

bool IpTable::takeAuth(const std::string& ip, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return entries_[ip].auths.take(now, limits_.authsPerSecondPerIp, limits_.authBurstPerIp);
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
           e.reqs.full(now, limits_.reqsPerSecondPerIp, limits_.reqBurstPerIp) &&
           e.auths.full(now, limits_.authsPerSecondPerIp, limits_.authBurstPerIp);
  });
}

}  // namespace pairloom
