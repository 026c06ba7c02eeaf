// pairloom-relay: the relay, the site and the HTTP API on one port.
#include <filesystem>
#include <iostream>
#include <thread>

#include "agent_api.h"
#include "agent_store.h"
#include "api.h"
#include "server.h"
#include "settings.h"
#include "site.h"
#include "store.h"

int main() {
  using namespace pairloom;
  Settings settings;
  std::string error;
  if (!loadSettingsFromProcess(settings, error)) {
    std::cerr << "pairloom-relay: " << error << "\n";
    return 2;
  }
  std::error_code ec;
  auto dbDir = std::filesystem::path(settings.dbPath).parent_path();
  if (!dbDir.empty()) std::filesystem::create_directories(dbDir, ec);
  std::unique_ptr<Store> store = Store::open(settings.dbPath, error);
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
  {
    RelayServer server(settings, *store, site, api, agent);
    if (!server.listen(error)) {
      std::cerr << "pairloom-relay: " << error << "\n";
      return 1;
    }
    std::cout << "pairloom-relay listening on " << settings.listenHost << ":" << server.port()
              << std::endl;
    int threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    server.run(threads);
    // Every queued event is committed and answered before the server lets its connections go.
    store.reset();
  }
  std::cout << "pairloom-relay stopped" << std::endl;
  return 0;
}
