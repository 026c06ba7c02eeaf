// Connection counts and rate limits per client address. The rate limits outlive the
// connections: a client that reconnects finds its buckets as it left them.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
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

// Thread-safe.
class IpTable {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IpTable(const Limits& limits) : limits_(limits) {}

  // Takes a connection slot of `ip`; false when the address or the whole relay is at its cap.
  bool connect(const std::string& ip, Clock::time_point now = Clock::now());
  void disconnect(const std::string& ip);
  bool takeEvent(const std::string& ip, Clock::time_point now = Clock::now());
  bool takeReq(const std::string& ip, Clock::time_point now = Clock::now());

  // Addresses remembered (for tests).
  size_t size();

 private:
  struct Entry {
    size_t connections = 0;
    Bucket events;
    Bucket reqs;
  };
  // Forgets addresses without connections whose buckets are full again; at most once a second.
  void sweep(Clock::time_point now);

  const Limits& limits_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  size_t connections_ = 0;
  Clock::time_point lastSweep_;
};

}  // namespace pairloom
