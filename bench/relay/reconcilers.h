// Devices that reconcile a stored history with the relay again and again, as a reload does, each
// on a connection and a thread of its own, while a load runs beside them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nostr/negentropy.h"
#include "seed.h"
#include "ws_client.h"

namespace pairloom::bench {

class Reconcilers {
 public:
  // Logs `count` connections in as `owner`, one from each of `addresses`, whose device holds
  // all of `history` (the owner's messages, sent and received): each reconciliation should find
  // nothing missing on either side. Dies when a connection cannot log in.
  Reconcilers(uint16_t port, const std::string& relayUrl, const Key& owner,
              const std::vector<Event>& history, const std::vector<std::string>& addresses);
  Reconcilers(const Reconcilers&) = delete;
  Reconcilers& operator=(const Reconcilers&) = delete;
  // Stops and joins.
  ~Reconcilers();

  // Starts reconciling; at most `perSecond` reconciliations of both filters on each connection.
  void start(double perSecond);
  // Ends the round under way on each connection, then the connections.
  void stop();

  // Reconciliations (both filters) that ended with the same sets on both sides.
  size_t complete() const { return complete_.load(); }
  // Those that did not: a NEG-ERR, a malformed answer, a difference, or a connection lost.
  size_t failed() const { return failed_.load(); }
  std::string firstFailure() const;

 private:
  struct Side {
    std::string filter;  // JSON
    std::vector<negentropy::Item> items;
  };
  void run(RelayClient& client, double perSecond);
  // One reconciliation of `side`; false with the reason kept on failure.
  bool reconcile(RelayClient& client, const Side& side, size_t& next);
  void fail(const std::string& why);

  std::vector<Side> sides_;
  std::vector<std::unique_ptr<RelayClient>> clients_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string firstFailure_;
  std::atomic<size_t> complete_{0};
  std::atomic<size_t> failed_{0};
};

}  // namespace pairloom::bench
