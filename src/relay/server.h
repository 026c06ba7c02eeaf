// The network side: one listening port for HTTP (site, API, relay information) and the
// WebSocket relay on /relay. Each connection runs on its own strand; signature checks run on
// worker pools, queries on a reader pool and live matching on a fan-out thread, never on the
// network threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "admin/admin_api.h"
#include "agent/agent_api.h"
#include "api.h"
#include "settings.h"
#include "site/site.h"
#include "status.h"
#include "store/store.h"

namespace pairloom {

class RelayServer {
 public:
  // `store`, `site`, `api`, `agent` and `admin` must outlive the server.
  RelayServer(const Settings& settings, Store& store, const Site& site, const Api& api,
              AgentApi& agent, AdminApi& admin);
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;
  ~RelayServer();

  // Binds and listens on the configured address, and settles the relay address that AUTH events
  // must name.
  Status listen();
  // The bound port (after listen).
  uint16_t port() const;
  // Serves on `threads` I/O threads until SIGINT or SIGTERM (or stop()). Then it stops
  // accepting and reading, lets the store commit what is queued, sends those OKs and closes
  // each connection (at most 10 s in all), stops the I/O threads, waits for the worker pools,
  // and returns. The store may then be closed.
  void run(int threads);
  // Ends run() from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pairloom
