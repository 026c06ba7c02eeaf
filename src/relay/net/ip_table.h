// Connection counts and rate limits per client address. The rate limits outlive the
// connections: a client that reconnects finds its buckets as it left them.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <unordered_map>

#include "settings.h"

namespace pairloom {

// Token bucket: `rate` tokens per second up to `burst`; starts full.
struct Bucket {
  double tokens = -1;  // below 0: never used, so full
  std::chrono::steady_clock::time_point last;

  bool take(std::chrono::steady_clock::time_point now, double rate, double burst);
  // True when the bucket has refilled to `burst`, so forgetting it changes nothing.
  bool full(std::chrono::steady_clock::time_point now, double rate, double burst) const;
};

// The address that per-person limits count for a connection from `peerIp`: the peer itself,
// unless it is a trusted proxy, then the right-most address of `forwardedFor` (an
// X-Forwarded-For header) that is not a trusted proxy (each proxy appends the address it saw,
// so only the hops from there on can be believed). IPv6 addresses stand for their /64, which
// one subscriber usually holds whole; IPv4-mapped addresses are written as IPv4.
std::string clientAddress(std::string_view peerIp, std::string_view forwardedFor,
                          const std::vector<AddressRange>& trustedProxies);

// Thread-safe.
class IpTable {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IpTable(const Limits& limits) : limits_(limits) {}

  // Takes a connection slot of `ip`; false when the address or the whole relay is at its cap.
  // A trusted proxy's connection is held uncapped (`capped` false) until its request says whom
  // it carries; then move() hands the slot to that address.
  bool connect(const std::string& ip, Clock::time_point now = Clock::now(), bool capped = true);
  // Moves a connection slot from `from` to `to`; false (and the slot stays) when `to` is full.
  // With `from` equal to `to`, false when the address holds more than its cap.
  bool move(const std::string& from, const std::string& to);
  void disconnect(const std::string& ip);
  bool takeEvent(const std::string& ip, Clock::time_point now = Clock::now());
  bool takeReq(const std::string& ip, Clock::time_point now = Clock::now());
  bool takeAuth(const std::string& ip, Clock::time_point now = Clock::now());

  // Addresses remembered (for tests).
  size_t size();

 private:
  struct Entry {
    size_t connections = 0;
    Bucket events;
    Bucket reqs;
    Bucket auths;
  };
  // Forgets addresses without connections whose buckets are full again; at most once a second.
  void sweep(Clock::time_point now);

  const Limits& limits_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  size_t connections_ = 0;
  Clock::time_point lastSweep_;
};

// One connection slot of an address in an IpTable, given back when the slot goes.
class ConnectionSlot {
 public:
  ConnectionSlot(IpTable& table, std::string address)
      : table_(&table), address_(std::move(address)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : table_(other.table_), address_(std::move(other.address_)) {
    other.table_ = nullptr;
  }
  ~ConnectionSlot() {
    if (table_) table_->disconnect(address_);
  }
  const std::string& address() const { return address_; }
  // Counts the connection for `address` from now on; false when that address is full.
  bool moveTo(const std::string& address) {
    if (!table_->move(address_, address)) return false;
    address_ = address;
    return true;
  }

 private:
  IpTable* table_;
  std::string address_;
};

}  // namespace pairloom
