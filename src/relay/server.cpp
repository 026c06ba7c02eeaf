#include "server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>

#include "net/listener.h"
#include "net/session.h"
#include "shared_state.h"

namespace pairloom {
namespace {

namespace net = boost::asio;

// How long shutdown waits for connections to get their last answers before it cuts them off.
constexpr auto kShutdownGrace = std::chrono::seconds(10);
constexpr auto kShutdownPoll = std::chrono::milliseconds(20);

// Replays and searches give way to publishing when both want the CPU: an OK waits on its
// commit, and an author waits on the OK, while a replay only streams what is stored already and
// is read at the reader's own pace. Lowering the query threads' priority (a higher nice value,
// which any thread may take for itself) keeps a crowd of readers from slowing every writer.
constexpr int kQueryNiceness = 5;

void yieldToPublishing(net::thread_pool& pool, int threads) {
  // Each task holds its thread until all have started, so every thread of the pool takes one.
  auto started = std::make_shared<std::latch>(threads);
  for (int i = 0; i < threads; ++i) {
    net::post(pool, [started] {
      // Failing leaves the thread at the process's priority, as before: nothing to report.
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kQueryNiceness);
      started->arrive_and_wait();
    });
  }
  started->wait();
}

}  // namespace

struct RelayServer::Impl {
  const Settings& settings;
  std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>();
  std::unique_ptr<SharedState> shared;
  // All three belong to `ioc` and must go before it does.
  std::shared_ptr<Listener> listener;
  std::optional<net::signal_set> signals{std::in_place, *ioc, SIGINT, SIGTERM};
  std::optional<net::steady_timer> shutdownTimer{std::in_place, *ioc};
  std::chrono::steady_clock::time_point shutdownDeadline;
  bool storeReleased = false;
  // Ends the model calls in flight at shutdown, off the network threads, which must stay up to
  // write the refusals it makes.
  std::thread agentStopper;
  std::atomic<bool> agentStopped{false};

  Impl(const Settings& s, Store& store, const Site& site, const Api& api, AgentApi& agent,
       AdminApi& admin)
      : settings(s),
        shared(std::make_unique<SharedState>(s, store, site, api, agent, admin)),
        listener(std::make_shared<Listener>(*ioc, *shared)) {
    yieldToPublishing(shared->readers, SharedState::kReaderThreads);
    // Events that other relay processes stored reach this process's subscribers the same way
    // as its own: matched on the fan-out thread.
    store.onForeignEvents([state = shared.get()](std::shared_ptr<const Event> event) {
      state->fanout.push(std::move(event), nullptr);
    });
  }

  ~Impl() {
    // After run() the store may be gone already; it was let go of there.
    if (!storeReleased) shared->store.onForeignEvents(nullptr);
    joinPools();
    if (agentStopper.joinable()) agentStopper.join();
    stopAgent();
    // Queued handlers own sessions whose destructors use `shared`: drop them first.
    listener.reset();
    signals.reset();
    shutdownTimer.reset();
    ioc.reset();
  }

  void joinPools() {
    shared->verifiers.join();
    shared->authVerifiers.join();
    shared->readers.join();
    shared->fanoutThread.join();
  }

  // Its workers post their replies into `ioc` and hold sessions that use `shared`: every
  // request they took must be answered (or dropped) before either goes.
  void stopAgent() {
    shared->agent.stop();
    shared->admin.stop();
  }

  // Shutdown: no new connections; each connection takes no new frames, gets the answers to
  // what it sent (the store commits what is queued, and the OKs go out), and closes. Then the
  // network threads stop.
  void beginShutdown() {
    if (shared->stopping.exchange(true)) return;
    listener->stop();
    signals->cancel();
    std::vector<std::shared_ptr<WsSession>> sessions;
    {
      std::lock_guard lock(shared->sessionsMutex);
      for (auto& [raw, weak] : shared->sessions) {
        if (auto session = weak.lock()) sessions.push_back(std::move(session));
      }
    }
    for (auto& session : sessions) session->shutdown();
    agentStopper = std::thread([this] {
      stopAgent();
      agentStopped = true;
    });
    shutdownDeadline = std::chrono::steady_clock::now() + kShutdownGrace;
    waitForSessions();
  }

  void waitForSessions() {
    bool empty = false;
    {
      std::lock_guard lock(shared->sessionsMutex);
      empty = shared->sessions.empty();
    }
    empty = empty && agentStopped && shared->httpRepliesDue == 0;
    if (empty || std::chrono::steady_clock::now() >= shutdownDeadline) {
      ioc->stop();
      return;
    }
    shutdownTimer->expires_after(kShutdownPoll);
    shutdownTimer->async_wait([this](boost::beast::error_code ec) {
      if (!ec) waitForSessions();
    });
  }
};

RelayServer::RelayServer(const Settings& settings, Store& store, const Site& site, const Api& api,
                         AgentApi& agent, AdminApi& admin)
    : impl_(std::make_unique<Impl>(settings, store, site, api, agent, admin)) {}

RelayServer::~RelayServer() = default;

Status RelayServer::listen() {
  const Settings& settings = impl_->settings;
  Status bound = impl_->listener->listen(settings.listenHost, settings.listenPort);
  if (!bound.ok()) return bound;
  auto addresses =
      acceptedRelayAddresses(settings.publicRelay, settings.listenHost, impl_->listener->port());
  if (!addresses.ok()) return addresses.status();
  impl_->shared->agent.setRelayAddresses(*addresses);
  impl_->shared->relayAddresses = std::move(*addresses);
  return Status::success();
}

uint16_t RelayServer::port() const { return impl_->listener->port(); }

void RelayServer::run(int threads) {
  impl_->signals->async_wait([this](boost::beast::error_code ec, int) {
    if (!ec) impl_->beginShutdown();
  });
  impl_->listener->run();
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([this] { impl_->ioc->run(); });
  impl_->ioc->run();
  for (auto& t : pool) t.join();
  if (impl_->agentStopper.joinable()) impl_->agentStopper.join();
  impl_->shared->store.onForeignEvents(nullptr);
  impl_->storeReleased = true;
  impl_->joinPools();
  impl_->stopAgent();
}

void RelayServer::stop() {
  net::post(*impl_->ioc, [this] { impl_->beginShutdown(); });
}

}  // namespace pairloom
