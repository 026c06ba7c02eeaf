// Slows down guessing of the admin token: each client address may get the token wrong a few
// times, then it is refused without a check for a while, and the while doubles with every
// further lock-out (up to about an hour) until the address gets it right or stays quiet.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pairloom {

// Thread-safe.
class AdminGate {
 public:
  using Clock = std::chrono::steady_clock;

  struct Policy {
    // Failures within `window` that lock an address out.
    int failures = 5;
    Clock::duration window = std::chrono::minutes(10);
    // The first lock-out; each further one in a row doubles it, at most `maxDoublings` times.
    Clock::duration lockout = std::chrono::seconds(60);
    int maxDoublings = 6;
    // Addresses remembered at most; past it the stalest are forgotten.
    size_t maxAddresses = 4096;
  };

  AdminGate() : AdminGate(Policy{}) {}
  explicit AdminGate(Policy policy) : policy_(policy) {}

  // Whole seconds until `address` may try again (rounded up); 0 when it may now.
  int64_t lockedFor(const std::string& address, Clock::time_point now);
  // Counts a refused token from `address`.
  void failed(const std::string& address, Clock::time_point now);
  // An accepted token clears the address's record.
  void succeeded(const std::string& address);

  // Addresses remembered (for tests).
  size_t size();

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point firstFailure;
    Clock::time_point lastFailure;
    Clock::time_point lockedUntil;
    int lockouts = 0;
  };
  // With mutex_ held: makes room for one more address.
  void evict(Clock::time_point now);

  const Policy policy_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace pairloom
