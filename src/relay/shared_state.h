// What every connection of the server shares: settings, store, site, API and agent service, the per-address
// table, live delivery, the replay budget and the worker pools. Lives as long as the server.
#pragma once

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "admin/admin_api.h"
#include "agent/agent_api.h"
#include "api.h"
#include "live/fanout.h"
#include "live/hub.h"
#include "net/ip_table.h"
#include "net/outbox.h"
#include "nostr/protocol.h"
#include "settings.h"
#include "site/site.h"
#include "store/store.h"

namespace pairloom {

class WsSession;

// Large files being sent, per client address: each holds a connection and a reader's turns for as
// long as its client takes to read it. Thread-safe.
class DownloadTable {
 public:
  // False when `address` already has `cap` under way.
  bool take(const std::string& address, size_t cap) {
    std::lock_guard lock(mutex_);
    size_t& count = counts_[address];
    if (count >= cap) return false;
    ++count;
    return true;
  }
  void give(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(address);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, size_t> counts_;
};

struct SharedState {
  SharedState(const Settings& s, Store& st, const Site& si, const Api& a, AgentApi& ag,
              AdminApi& ad)
      : settings(s),
        store(st),
        site(si),
        api(a),
        agent(ag),
        admin(ad),
        ips(s.limits),
        replayBudget(s.limits.maxReplayBytesTotal),
        liveBudget(s.limits.maxLiveBytesTotal) {}

  const Settings& settings;
  Store& store;
  const Site& site;
  const Api& api;
  // Answers /api/status and /api/agent later, from its own workers.
  AgentApi& agent;
  // Answers /api/admin/, from its own workers.
  AdminApi& admin;
  // What AUTH events may name as the relay; set once the port is bound, before any connection.
  std::vector<RelayAddress> relayAddresses;
  IpTable ips;
  Hub hub;
  ByteBudget replayBudget;
  LiveBudget liveBudget;
  // Items held by the open set reconciliations of every connection (Limits::maxNegItemsTotal).
  std::atomic<size_t> negItems{0};
  DownloadTable downloads;
  // Signature checks of EVENTs, and of AUTHs apart, so that a flood of logins cannot hold up
  // publishing; queries; and matching stored events against live subscriptions.
  boost::asio::thread_pool verifiers{2};
  boost::asio::thread_pool authVerifiers{1};
  static constexpr int kReaderThreads = 2;
  boost::asio::thread_pool readers{kReaderThreads};
  boost::asio::thread_pool fanoutThread{1};
  Fanout fanout{hub, [this](std::function<void()> task) {
                  boost::asio::post(fanoutThread, std::move(task));
                }};

  // Set once shutdown begins: connections take no new frames and close once answered.
  std::atomic<bool> stopping{false};

  // HTTP answers that come later, from the agent service or the admin API, and are not yet
  // written; shutdown waits for them as it does for WebSocket sessions.
  std::atomic<int> httpRepliesDue{0};

  // Every open WebSocket session, for shutdown.
  std::mutex sessionsMutex;
  std::unordered_map<const WsSession*, std::weak_ptr<WsSession>> sessions;
};

}  // namespace pairloom
