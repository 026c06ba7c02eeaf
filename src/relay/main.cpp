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
  Result<Settings> loaded = loadSettingsFromProcess();
  Status valid = loaded.status();
  if (valid.ok()) {
    valid = acceptedRelayAddresses(loaded->publicRelay, loaded->listenHost, loaded->listenPort)
                .status();
  }
  if (!valid.ok()) {
    std::cerr << "pairloom-relay: " << valid.message() << "\n";
    return 2;
  }
  Settings settings = std::move(loaded).value();
  raiseDescriptorLimit(settings.limits.maxConnections);
  if (!isPostgresUrl(settings.dbPath)) {
    std::error_code ec;
    auto dbDir = std::filesystem::path(settings.dbPath).parent_path();
    if (!dbDir.empty()) std::filesystem::create_directories(dbDir, ec);
  }
  StoreOptions storeOptions;
  storeOptions.directMessagesToStrangerPerDay =
      static_cast<int64_t>(settings.limits.directMessagesToStrangerPerDay);
  Result<std::unique_ptr<Store>> opened = Store::open(settings.dbPath, storeOptions);
  if (!opened.ok()) {
    std::cerr << "pairloom-relay: " << opened.error().message() << "\n";
    return 1;
  }
  std::unique_ptr<Store> store = std::move(opened).value();
  Result<std::unique_ptr<AgentStore>> agentOpened =
      AgentStore::open(settings.dbPath, settings.agent);
  if (!agentOpened.ok()) {
    std::cerr << "pairloom-relay: " << agentOpened.error().message() << "\n";
    return 1;
  }
  std::unique_ptr<AgentStore> agentStore = std::move(agentOpened).value();
  if (std::string problem = agentStore->keyProblem(); !problem.empty()) {
    std::cerr << "pairloom-relay: agent service: " << problem << "\n";
  }
  Site site(settings.siteDir);
  Api api(settings);
  AgentApi agent(settings, *agentStore);
  AdminApi admin(settings, *agentStore, *store);
  {
    RelayServer server(settings, *store, site, api, agent, admin);
    if (Status listening = server.listen(); !listening.ok()) {
      std::cerr << "pairloom-relay: " << listening.message() << "\n";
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
