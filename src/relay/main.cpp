// pairloom-relay: the relay, the site and the HTTP API on one port.
#include <sched.h>
#include <sys/resource.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "admin/admin_api.h"
#include "agent/agent_api.h"
#include "agent/agent_store.h"
#include "api.h"
#include "nostr/protocol.h"
#include "server.h"
#include "settings.h"
#include "site/site.h"
#include "store/pg_connection.h"
#include "store/store.h"

namespace {

// Each connection holds a descriptor; a low soft limit would turn away clients long before the
// connection cap. Raised as far as the hard limit allows.
void raiseDescriptorLimit(size_t maxConnections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // The database, the listening socket and the pools need a few of their own.
  const rlim_t reserve = 64;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < maxConnections + reserve) {
    std::cerr << "pairloom-relay: the descriptor limit is " << limit.rlim_cur
              << ", too low for the connection cap of " << maxConnections
              << " (PAIRLOOM_MAX_CONNECTIONS) plus " << reserve
              << " for the relay's own files; raise it (ulimit -n, LimitNOFILE) or lower the cap"
              << std::endl;
  }
}

// The processors this process may run on: a service limited to a few of the machine's (a
// cpuset, taskset) should not size its threads by all of them, as hardware_concurrency() does.
unsigned usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

int main() {
  using namespace pairloom;
  Settings settings;
  std::string error;
  if (!loadSettingsFromProcess(settings, error) ||
      !acceptedRelayAddresses(settings.publicRelay, settings.listenHost, settings.listenPort,
                              error)) {
    std::cerr << "pairloom-relay: " << error << "\n";
    return 2;
  }
  raiseDescriptorLimit(settings.limits.maxConnections);
  if (!isPostgresUrl(settings.dbPath)) {
    std::error_code ec;
    auto dbDir = std::filesystem::path(settings.dbPath).parent_path();
    if (!dbDir.empty()) std::filesystem::create_directories(dbDir, ec);
  }
  StoreOptions storeOptions;
  storeOptions.directMessagesToStrangerPerDay =
      static_cast<int64_t>(settings.limits.directMessagesToStrangerPerDay);
  std::unique_ptr<Store> store = Store::open(settings.dbPath, storeOptions, error);
  if (!store) {
    std::cerr << "pairloom-relay: " << error << "\n";
    return 1;
  }
  std::unique_ptr<AgentStore> agentStore = AgentStore::open(settings.dbPath, settings.agent, error);
  if (!agentStore) {
    std::cerr << "pairloom-relay: " << error << "\n";
    return 1;
  }
  if (std::string problem = agentStore->keyProblem(); !problem.empty()) {
    std::cerr << "pairloom-relay: agent service: " << problem << "\n";
  }
  Site site(settings.siteDir);
  Api api(settings);
  AgentApi agent(settings, *agentStore);
  AdminApi admin(settings, *agentStore, *store);
  {
    RelayServer server(settings, *store, site, api, agent, admin);
    if (!server.listen(error)) {
      std::cerr << "pairloom-relay: " << error << "\n";
      return 1;
    }
    std::cout << "pairloom-relay listening on " << settings.listenHost << ":" << server.port()
              << std::endl;
    server.run(settings.networkThreads > 0
                   ? settings.networkThreads
                   : defaultNetworkThreads(usableProcessors()));
    // The connections have had their answers; anything still queued is committed here.
    store.reset();
  }
  std::cout << "pairloom-relay stopped" << std::endl;
  return 0;
}
