// pairloom-relay-bench: measures the release relay binary and prints one line per figure with
// its target. Each benchmark starts its own relay on a free loopback port with a fresh database
// and stops it at the end; every loop is bounded in count and a watchdog bounds it in time.
//
//   pairloom-relay-bench ingest|replay|search|idle|agent --relay build/release/bin/pairloom-relay
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent_bench.h"
#include "reconcilers.h"
#include "relay_process.h"
#include "seed.h"
#include "store/pg_connection.h"
#include "ws_client.h"

namespace pairloom::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

struct Options {
  std::string mode;
  std::string relay = "build/release/bin/pairloom-relay";
  int runs = 0;  // 0: the benchmark's own default
  bool verbose = false;
  // load: people and events each (0: the defaults), and the resident memory it must stay in.
  size_t people = 0;
  size_t events = 0;
  // The relay's 512 MB budget for unsent replays of all connections, its slow-client queues
  // and SQLite's caches.
  double rssBoundMb = 1024;
  // compare: the other relay's start program.
  std::string other;
  // A postgresql:// address of a server (its database part names one to connect to): each run
  // then gets a fresh database of its own there instead of an SQLite file.
  std::string db;
  // ingest: relay processes sharing the --db database, the clients split across them.
  int processes = 1;
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "relay-bench: " << message << "\n";
  std::exit(1);
}

// The relay's per-IP limits, lifted: every benchmark client connects from 127.0.0.1.
std::map<std::string, std::string> benchEnv() {
  return {{"PAIRLOOM_RATE_EVENTS", "1000000000"},
          {"PAIRLOOM_RATE_EVENTS_BURST", "1000000000"},
          {"PAIRLOOM_RATE_REQS", "1000000000"},
          {"PAIRLOOM_RATE_REQS_BURST", "1000000000"},
          {"PAIRLOOM_RATE_AUTH", "1000000000"},
          {"PAIRLOOM_RATE_AUTH_BURST", "1000000000"},
          {"PAIRLOOM_IP_CONNECTIONS", "20000"}};
}

std::string grouped(double value) {
  auto whole = static_cast<long long>(value + 0.5);
  std::string digits = std::to_string(whole);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string fixed(double value, int decimals) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(decimals);
  out << value;
  return out.str();
}

// The value below which `q` of the samples lie (nearest rank).
double quantile(std::vector<double> samples, double q) {
  std::sort(samples.begin(), samples.end());
  size_t rank = static_cast<size_t>(q * static_cast<double>(samples.size()) + 0.999999);
  return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Where a run keeps its events: a file in `dir`, or a fresh database on the --db server.
std::filesystem::path database(const Options& options, const TempDir& dir) {
  if (options.db.empty()) return dir.path() / "relay.db";
  static int made = 0;
  std::string name = "bench_" + std::to_string(getpid()) + "_" + std::to_string(++made);
  auto conn = PgConnection::connect(options.db);
  if (!conn.ok()) die("cannot connect to " + options.db + ": " + conn.error().message());
  if (!(*conn)->exec("CREATE DATABASE " + name).ok()) die("cannot create database " + name);
  size_t slash = options.db.rfind('/');
  return options.db.substr(0, slash + 1) + name;
}

// Names the back end on a figure's line.
std::string backEnd(const Options& options) {
  return options.db.empty() ? "" : " (PostgreSQL)";
}

std::unique_ptr<RelayProcess> startRelay(const Options& options, const TempDir& dir,
                                         const std::filesystem::path& db) {
  auto env = benchEnv();
  if (!options.db.empty()) env["PAIRLOOM_SITE"] = dir.path().string();
  auto relay = std::make_unique<RelayProcess>(options.relay, db, env);
  std::string error;
  if (!relay->start(seconds(30), error)) die(error);
  return relay;
}

std::unique_ptr<RelayClient> authedClient(const RelayProcess& relay, const Key& key) {
  auto client = std::make_unique<RelayClient>();
  std::string error;
  if (!client->connect(relay.port(), error) || !client->authenticate(key, relay.url(), error)) {
    die(error);
  }
  return client;
}

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Sends a REQ and reads up to its EOSE. Returns the number of stored events delivered, or -1
// when the connection ended or the relay closed the subscription.
long requestUntilEose(RelayClient& client, const std::string& subId, const std::string& req) {
  client.send(req);
  std::string eventPrefix = "[\"EVENT\",\"" + subId + "\",";
  std::string eose = "[\"EOSE\",\"" + subId + "\"]";
  long events = 0;
  for (;;) {
    std::string message = client.receive();
    if (message.empty() || startsWith(message, "[\"CLOSED\",")) return -1;
    if (message == eose) return events;
    if (startsWith(message, eventPrefix)) ++events;
  }
}

// 10 authenticated connections publish 500 signed direct messages each, 32 unanswered at a
// time; every OK comes after the event's commit.
constexpr size_t kIngestConnections = 10;
constexpr size_t kIngestEventsEach = 500;
constexpr size_t kIngestWindow = 32;

struct IngestLoad {
  std::vector<Key> authors;
  std::vector<std::vector<std::string>> frames;
  size_t events = 0;
};

IngestLoad ingestLoad() {
  IngestLoad load;
  load.authors = makeKeys(kIngestConnections, 101);
  std::vector<Key> recipients = makeKeys(50, 102);
  std::mt19937_64 rng(103);
  int64_t now = nowSeconds();
  std::vector<Event> events;
  std::vector<const Key*> signers;
  for (size_t c = 0; c < kIngestConnections; ++c) {
    for (size_t i = 0; i < kIngestEventsEach; ++i) {
      const Key& to = recipients[rng() % recipients.size()];
      events.push_back(
          directMessage(load.authors[c], to.pubkey, now - static_cast<int64_t>(i), rng));
      signers.push_back(&load.authors[c]);
    }
  }
  signAll(events, signers);
  load.frames.resize(kIngestConnections);
  for (size_t i = 0; i < events.size(); ++i) {
    load.frames[i / kIngestEventsEach].push_back("[\"EVENT\"," + events[i].raw + "]");
  }
  load.events = events.size();
  return load;
}

struct IngestRun {
  double rate = 0;
  double cpuMicros = 0;
};

// One run of the ingest load against a fresh relay started from `binary`.
IngestRun ingestOnce(const Options& options, const std::string& binary, const IngestLoad& load,
                     const std::string& what) {
  Options own = options;
  own.relay = binary;
  TempDir dir;
  auto db = database(options, dir);
  std::vector<std::unique_ptr<RelayProcess>> relays;
  std::vector<std::unique_ptr<Watchdog>> watchdogs;
  for (int p = 0; p < std::max(1, options.processes); ++p) {
    relays.push_back(startRelay(own, dir, db));
    watchdogs.push_back(std::make_unique<Watchdog>("ingest", seconds(300), relays.back()->pid()));
  }
  auto cpuSeconds = [&] {
    double total = 0;
    for (const auto& relay : relays) total += relay->cpuSeconds();
    return total;
  };
  std::vector<std::unique_ptr<RelayClient>> clients;
  std::vector<RelayClient*> lanes;
  for (size_t c = 0; c < kIngestConnections; ++c) {
    clients.push_back(authedClient(*relays[c % relays.size()], load.authors[c]));
    lanes.push_back(clients.back().get());
  }
  double cpuBefore = cpuSeconds();
  PipelineResult result = publishPipelined(lanes, load.frames, kIngestWindow);
  IngestRun run;
  run.cpuMicros = (cpuSeconds() - cpuBefore) * 1e6 / static_cast<double>(load.events);
  if (result.failed) die(what + ": a connection broke during the run");
  if (result.refused) die(what + ": the relay refused an event: " + result.firstRefusal);
  if (result.accepted != load.events) die(what + ": not every event was accepted");
  run.rate = static_cast<double>(result.accepted) / result.seconds;
  if (options.verbose) std::cerr << "  " << what << ": " << grouped(run.rate) << " events/s\n";
  clients.clear();
  for (const auto& relay : relays) {
    if (!relay->stop()) die(what + ": the relay did not stop cleanly");
  }
  return run;
}

std::string listOf(const std::vector<IngestRun>& runs) {
  std::string all;
  for (const IngestRun& r : runs) all += (all.empty() ? "" : ", ") + grouped(r.rate);
  return all;
}

double medianRate(const std::vector<IngestRun>& runs) {
  std::vector<double> rates;
  for (const IngestRun& r : runs) rates.push_back(r.rate);
  return quantile(rates, 0.5);
}

double medianCpu(const std::vector<IngestRun>& runs) {
  std::vector<double> cpu;
  for (const IngestRun& r : runs) cpu.push_back(r.cpuMicros);
  return quantile(cpu, 0.5);
}

void ingest(const Options& options) {
  int runs = options.runs ? options.runs : 3;
  IngestLoad load = ingestLoad();
  std::vector<IngestRun> ours;
  // One PostgreSQL process is also put beside SQLite, runs taking turns, so that the ratio of
  // the two comes from one stretch of the machine's load.
  bool beside = !options.db.empty() && options.processes <= 1;
  Options sqlite = options;
  sqlite.db.clear();
  std::vector<IngestRun> onSqlite;
  for (int run = 0; run < runs; ++run) {
    ours.push_back(ingestOnce(options, options.relay, load, "ingest"));
    if (beside) onSqlite.push_back(ingestOnce(sqlite, options.relay, load, "ingest on SQLite"));
  }
  std::string processes =
      options.processes > 1 ? ", " + std::to_string(options.processes) + " processes" : "";
  std::cout << "ingest" << backEnd(options) << processes << ": " << grouped(medianRate(ours))
            << " events/s (target ≥ 15,000; "
            << kIngestConnections << " connections × " << kIngestEventsEach << " events, "
            << kIngestWindow << " in flight; median of " << runs << " runs: " << listOf(ours)
            << "; relay CPU " << fixed(medianCpu(ours), 0) << " µs per event"
            << (options.processes > 1 ? ", all processes" : "") << ")" << std::endl;
  if (beside) {
    std::cout << "ingest, PostgreSQL ÷ SQLite: "
              << fixed(medianRate(ours) / medianRate(onSqlite), 2)
              << " (target ≥ 0.50; one process each, runs taking turns; SQLite "
              << grouped(medianRate(onSqlite)) << " events/s: " << listOf(onSqlite) << ")"
              << std::endl;
  }
}

// The ingest load against this relay and against the npm relay (`--other`), runs taking turns
// so that both meet the same machine.
void compare(const Options& options) {
  if (options.other.empty()) die("compare: needs --other PATH (the npm relay's start script)");
  int runs = options.runs ? options.runs : 3;
  IngestLoad load = ingestLoad();
  std::vector<IngestRun> ours;
  std::vector<IngestRun> theirs;
  for (int run = 0; run < runs; ++run) {
    ours.push_back(ingestOnce(options, options.relay, load, "ours"));
    theirs.push_back(ingestOnce(options, options.other, load, "npm relay"));
  }
  double ratio = medianRate(ours) / medianRate(theirs);
  std::cout << "ingest beside @nostr-relay/core (SQLite store, NIP-42): ours "
            << grouped(medianRate(ours)) << " events/s, npm relay " << grouped(medianRate(theirs))
            << " events/s = " << fixed(ratio, 1) << "× (target ≥ 35×; same load, runs taking turns: "
            << listOf(ours) << " / " << listOf(theirs) << "; relay CPU " << fixed(medianCpu(ours), 0)
            << " / " << fixed(medianCpu(theirs), 0) << " µs per event)" << std::endl;
}

// The "dm" subscription after authentication replays 4000 stored messages (2000 to the key,
// 2000 from it) out of a database that also holds other people's messages.
void replay(const Options& options) {
  constexpr size_t kPerSide = 2000;
  constexpr size_t kNoise = 20000;
  int runs = options.runs ? options.runs : 30;

  Key owner = makeKeys(1, 201)[0];
  TempDir dir;
  auto db = database(options, dir);
  int64_t stored = seedStore(db, dmHistory(owner, kPerSide, kNoise, 202));
  if (stored != static_cast<int64_t>(2 * kPerSide + kNoise)) die("replay: seeding failed");
  auto relay = startRelay(options, dir, db);
  Watchdog watchdog("replay", seconds(120), relay->pid());
  auto client = authedClient(*relay, owner);
  std::string req = "[\"REQ\",\"dm\",{\"kinds\":[4444],\"#p\":[\"" + owner.pubkey +
                    "\"],\"limit\":2000},{\"kinds\":[4444],\"authors\":[\"" + owner.pubkey +
                    "\"],\"limit\":2000}]";
  std::vector<double> samples;
  double cpu = 0;
  constexpr int kWarmUp = 3;
  for (int i = 0; i < kWarmUp + runs; ++i) {
    double cpuBefore = relay->cpuSeconds();
    auto start = Clock::now();
    long events = requestUntilEose(*client, "dm", req);
    double ms = msSince(start);
    if (i >= kWarmUp) cpu += relay->cpuSeconds() - cpuBefore;
    if (events != static_cast<long>(2 * kPerSide)) {
      die("replay: expected " + std::to_string(2 * kPerSide) + " events, got " +
          std::to_string(events));
    }
    if (i >= kWarmUp) samples.push_back(ms);
  }
  client.reset();
  if (!relay->stop()) die("replay: the relay did not stop cleanly");
  std::cout << "dm replay" << backEnd(options) << ": " << fixed(quantile(samples, 0.5), 1)
            << " ms from REQ to EOSE for 4,000 stored messages (target ≤ 25 ms; median of " << runs
            << " runs, p90 " << fixed(quantile(samples, 0.9), 1) << " ms; relay CPU "
            << fixed(cpu * 1000 / runs, 1) << " ms per replay; "
            << grouped(static_cast<double>(stored)) << " messages stored)" << std::endl;
}

// Live delivery between two relay processes sharing one PostgreSQL database: a direct message
// published on the first reaches its recipient's open subscription on the second (the commit,
// the notification, the read-back and the fan-out), one message at a time.
void fanout(const Options& options) {
  if (options.db.empty()) die("fanout: needs --db (two relay processes share a PostgreSQL database)");
  constexpr int kWarmUp = 10;
  int runs = options.runs ? options.runs : 300;
  TempDir dir;
  auto db = database(options, dir);
  auto first = startRelay(options, dir, db);
  auto second = startRelay(options, dir, db);
  Watchdog watchdog("fanout", seconds(300), second->pid());
  std::vector<Key> keys = makeKeys(2, 601);
  auto sender = authedClient(*first, keys[0]);
  auto receiver = authedClient(*second, keys[1]);
  std::string req = "[\"REQ\",\"live\",{\"kinds\":[4444],\"#p\":[\"" + keys[1].pubkey +
                    "\"],\"limit\":1}]";
  if (requestUntilEose(*receiver, "live", req) < 0) die("fanout: the subscription was refused");
  std::mt19937_64 rng(602);
  std::vector<double> samples;
  for (int i = 0; i < kWarmUp + runs; ++i) {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    std::vector<Event> one{directMessage(keys[0], keys[1].pubkey, now, rng)};
    signAll(one, {&keys[0]});
    auto start = Clock::now();
    sender->send("[\"EVENT\"," + one[0].raw + "]");
    for (;;) {
      std::string message = receiver->receive();
      if (message.empty()) die("fanout: the subscriber's connection ended");
      if (startsWith(message, "[\"EVENT\",\"live\"") &&
          message.find(one[0].id) != std::string::npos) {
        break;
      }
    }
    double ms = msSince(start);
    for (;;) {
      std::string message = sender->receive();
      if (message.empty()) die("fanout: the publisher's connection ended");
      if (startsWith(message, "[\"OK\"")) {
        if (message.find("true") == std::string::npos) die("fanout: refused: " + message);
        break;
      }
    }
    if (i >= kWarmUp) samples.push_back(ms);
  }
  sender.reset();
  receiver.reset();
  if (!first->stop() || !second->stop()) die("fanout: a relay did not stop cleanly");
  std::cout << "live fan-out from one process to another (PostgreSQL): p50 "
            << fixed(quantile(samples, 0.5), 2) << " ms, p99 " << fixed(quantile(samples, 0.99), 2)
            << " ms from EVENT sent on one to EVENT received on the other (" << runs
            << " messages, one at a time)" << std::endl;
}

// Plaza searches over 100,000 stored cards, one REQ at a time on one connection.
void search(const Options& options) {
  constexpr size_t kCards = 100000;
  int rounds = options.runs ? options.runs : 10;

  TempDir dir;
  auto seedStart = Clock::now();
  auto db = database(options, dir);
  int64_t stored = seedStore(db, cards(kCards, 301));
  if (stored != static_cast<int64_t>(kCards)) die("search: seeding failed");
  if (options.verbose) std::cerr << "  seeded in " << fixed(msSince(seedStart) / 1000, 1) << " s\n";
  auto relay = startRelay(options, dir, db);
  Watchdog watchdog("search", seconds(300), relay->pid());
  auto client = authedClient(*relay, makeKeys(1, 302)[0]);

  const auto& queries = plazaQueries();
  std::vector<double> samples;
  std::vector<std::vector<double>> perQuery(queries.size());
  long found = 0;
  double cpu = 0;
  for (int round = -1; round < rounds; ++round) {  // round -1 warms the caches
    for (size_t q = 0; q < queries.size(); ++q) {
      nlohmann::json filter = {{"kinds", {31000}}, {"limit", 60}, {"search", queries[q]}};
      std::string req = "[\"REQ\",\"plaza\"," + filter.dump() + "]";
      double cpuBefore = relay->cpuSeconds();
      auto start = Clock::now();
      long events = requestUntilEose(*client, "plaza", req);
      double ms = msSince(start);
      if (round >= 0) cpu += relay->cpuSeconds() - cpuBefore;
      client->send("[\"CLOSE\",\"plaza\"]");
      if (events < 0) die("search: the relay ended the query for " + queries[q]);
      if (round < 0) continue;
      samples.push_back(ms);
      perQuery[q].push_back(ms);
      found += events;
    }
  }
  std::vector<double> newest;
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    long events =
        requestUntilEose(*client, "plaza", "[\"REQ\",\"plaza\",{\"kinds\":[31000],\"limit\":60}]");
    newest.push_back(msSince(start));
    client->send("[\"CLOSE\",\"plaza\"]");
    if (events != 60) die("search: the newest cards query gave " + std::to_string(events));
  }
  client.reset();
  if (!relay->stop()) die("search: the relay did not stop cleanly");
  if (options.verbose) {
    for (size_t q = 0; q < queries.size(); ++q) {
      std::cerr << "  " << queries[q] << ": p50 " << fixed(quantile(perQuery[q], 0.5), 2)
                << " ms\n";
    }
  }
  std::cout << "plaza search" << backEnd(options) << ": p50 " << fixed(quantile(samples, 0.5), 2)
            << " ms over 100,000 cards (target ≤ 5 ms; p95 " << fixed(quantile(samples, 0.95), 2)
            << " ms; " << samples.size() << " searches of " << queries.size() << " texts, "
            << fixed(static_cast<double>(found) / static_cast<double>(samples.size()), 1)
            << " cards each on average; relay CPU "
            << fixed(cpu * 1000 / static_cast<double>(samples.size()), 2) << " ms per search)"
            << std::endl;
  std::cout << "plaza newest cards" << backEnd(options) << ": p50 " << fixed(quantile(newest, 0.5), 2)
            << " ms for the newest 60 (no target)" << std::endl;
}

// 10,000 authenticated connections that then stay quiet; the relay's resident memory.
void idle(const Options& options) {
  constexpr size_t kConnections = 10000;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < kConnections + 1000) {
    die("idle: needs at least " + std::to_string(kConnections + 1000) +
        " open files (ulimit -n), has " + std::to_string(files.rlim_cur));
  }
  std::vector<Key> keys = makeKeys(kConnections, 401);
  TempDir dir;
  auto relay = startRelay(options, dir, database(options, dir));
  Watchdog watchdog("idle", seconds(300), relay->pid());
  long baseline = relay->rssKb();
  std::vector<std::unique_ptr<RelayClient>> clients;
  auto start = Clock::now();
  for (size_t i = 0; i < kConnections; ++i) clients.push_back(authedClient(*relay, keys[i]));
  double setupSeconds = msSince(start) / 1000;
  // The last connection still gets answers: the relay is serving, not just holding sockets.
  if (requestUntilEose(*clients.back(), "q", "[\"REQ\",\"q\",{\"kinds\":[31000],\"limit\":1}]") <
      0) {
    die("idle: the relay stopped answering");
  }
  long rss = relay->rssKb();
  clients.clear();
  if (!relay->stop()) die("idle: the relay did not stop cleanly");
  double mb = static_cast<double>(rss) * 1024 / 1e6;
  double perConnection = static_cast<double>(rss - baseline) * 1024 / kConnections / 1000;
  std::cout << "idle: " << grouped(kConnections) << " authenticated connections in " << fixed(mb, 1)
            << " MB resident (target ≤ 200 MB; " << fixed(perConnection, 1) << " kB each above the "
            << fixed(static_cast<double>(baseline) * 1024 / 1e6, 1)
            << " MB of a fresh relay; set up in " << fixed(setupSeconds, 1) << " s)" << std::endl;
}

// The n-th client address of 127.0.0.0/8 past 127.0.0.1: one per simulated person.
std::string loopbackAddress(size_t n) {
  size_t i = n + 1;
  return "127." + std::to_string(1 + i / 65536 % 254) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 254 + 1);
}

struct LoadRun {
  PipelineResult result;
  long peakRssKb = 0;
  double cpuMicrosPerEvent = 0;
  // Honest live subscribers that received every card published during the run.
  size_t listenersComplete = 0;
  // Reconciliations of a 4,000-message history that found the same sets, and those that did not.
  size_t reconciled = 0;
  size_t reconcileFailures = 0;
  std::string firstReconcileFailure;
};

// Samples the relay's resident memory until destroyed; keeps the peak.
class RssSampler {
 public:
  explicit RssSampler(const RelayProcess& relay)
      : thread_([this, &relay] {
          std::unique_lock lock(mutex_);
          while (!stop_) {
            peak_ = std::max(peak_, relay.rssKb());
            wake_.wait_for(lock, std::chrono::milliseconds(20));
          }
        }) {}
  ~RssSampler() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  long peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  long peak_ = 0;
  std::thread thread_;
};

// 1,000 authenticated people, each on a loopback address of their own, publish 100 events each
// (direct messages, every tenth a new version of their card), 4 in flight per connection. The
// quiet run has nothing else; the hostile run adds 256 connections of one key that ask for a
// replay of its large history and never read, 500 connections holding 4 live plaza search
// subscriptions each, which every new card is matched against, and 30 connections holding all
// the tag filter values a connection may (4 subscriptions of 498 "#t" values), and 40
// connections that subscribe to every new card and never read, holding undelivered live events,
// and 20 devices of the stalled key that reconcile its history once a second. Between them a run
// of the strangers alone: the same but for only 16 stalled replays and no searchers, whose
// 1.25 million live results are work the relay owes readers, not a stranger's doing.
// In every run 10 honest people read every new card live, and each must get all of them. Every
// connection has an address of its own, as behind a proxy that passes them on.
void load(const Options& options) {
  size_t people = options.people ? options.people : 1000;
  size_t eventsEach = options.events ? options.events : 100;
  constexpr size_t kWindow = 4;
  constexpr size_t kStalled = 256;
  constexpr size_t kSearchers = 500;
  constexpr size_t kSearchesEach = 4;
  constexpr size_t kTaggers = 30;
  constexpr size_t kTagValues = 498;
  constexpr size_t kHoarders = 40;
  constexpr size_t kListeners = 10;
  // Devices of the stalled key that reconcile its whole history, each once a second.
  constexpr size_t kReconcilers = 20;
  constexpr double kReconcilesPerSecond = 1;
  const std::string liveCards = R"(["REQ","live",{"kinds":[31000],"limit":0}])";
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  size_t needed =
      2 * (people + kStalled + kSearchers + kTaggers + kHoarders + kListeners + kReconcilers) +
      1000;
  if (files.rlim_cur < needed) {
    die("load: needs " + std::to_string(needed) + " open files (ulimit -n), has " +
        std::to_string(files.rlim_cur));
  }

  std::vector<Key> keys = makeKeys(people, 501);
  std::vector<Key> peers = makeKeys(50, 502);
  std::mt19937_64 rng(503);
  int64_t now = nowSeconds();
  std::vector<Event> events;
  std::vector<const Key*> signers;
  for (size_t c = 0; c < people; ++c) {
    for (size_t i = 0; i < eventsEach; ++i) {
      int64_t at = now - static_cast<int64_t>(eventsEach - i);
      events.push_back(i % 10 == 9 ? card(keys[c], at, rng)
                                   : directMessage(keys[c], peers[rng() % peers.size()].pubkey, at,
                                                   rng));
      signers.push_back(&keys[c]);
    }
  }
  signAll(events, signers);
  std::vector<std::vector<std::string>> frames(people);
  for (size_t i = 0; i < events.size(); ++i) {
    frames[i / eventsEach].push_back("[\"EVENT\"," + events[i].raw + "]");
  }
  // The history the stalled connections ask for: 2 × 2000 messages of the stalled key.
  Key stalledKey = makeKeys(1, 504)[0];
  std::vector<Event> history = dmHistory(stalledKey, 2000, 0, 505);

  // `stalled` and `searching`: how many stalled replays and searchers the hostile run has (at
  // most kStalled and kSearchers).
  auto run = [&](bool hostile, size_t stalled, size_t searching) {
    TempDir dir;
    if (hostile && seedStore(dir.path() / "relay.db", history) != 4000) die("load: seeding failed");
    auto relay = startRelay(options, dir, database(options, dir));
    Watchdog watchdog("load", seconds(600), relay->pid());
    std::vector<std::unique_ptr<RelayClient>> others;
    std::vector<RelayClient*> searchers;
    std::unique_ptr<BackgroundDrain> drain;
    if (hostile) {
      std::string req = "[\"REQ\",\"dm\",{\"kinds\":[4444],\"#p\":[\"" + stalledKey.pubkey +
                        "\"],\"limit\":2000},{\"kinds\":[4444],\"authors\":[\"" +
                        stalledKey.pubkey + "\"],\"limit\":2000}]";
      for (size_t i = 0; i < stalled; ++i) {
        auto client = std::make_unique<RelayClient>();
        std::string error;
        if (!client->connect(relay->port(), error, loopbackAddress(people + i)) ||
            !client->authenticate(stalledKey, relay->url(), error)) {
          die("load: stalled connection " + std::to_string(i) + ": " + error);
        }
        client->send(req);
        others.push_back(std::move(client));
      }
      if (options.verbose) std::cerr << "  hostile: " << stalled << " stalled replays asked\n";
      const auto& queries = plazaQueries();
      std::vector<Key> searchKeys = makeKeys(kSearchers, 506);
      for (size_t i = 0; i < searching; ++i) {
        auto client = std::make_unique<RelayClient>(true);
        std::string error;
        if (!client->connect(relay->port(), error, loopbackAddress(people + kStalled + i)) ||
            !client->authenticate(searchKeys[i], relay->url(), error)) {
          die("load: search connection " + std::to_string(i) + ": " + error);
        }
        for (size_t q = 0; q < kSearchesEach; ++q) {
          nlohmann::json filter = {{"kinds", {31000}},
                                   {"limit", 1},
                                   {"search", queries[(i + q) % queries.size()]}};
          client->send("[\"REQ\",\"s" + std::to_string(q) + "\"," + filter.dump() + "]");
        }
        searchers.push_back(client.get());
        others.push_back(std::move(client));
      }
      for (size_t i = 0; i < kTaggers; ++i) {
        auto client = std::make_unique<RelayClient>(true);
        std::string error;
        if (!client->connect(relay->port(), error,
                             loopbackAddress(people + kStalled + kSearchers + i)) ||
            !client->authenticate(searchKeys[i], relay->url(), error)) {
          die("load: tag filter connection " + std::to_string(i) + ": " + error);
        }
        for (size_t q = 0; q < kSearchesEach; ++q) {
          nlohmann::json values = nlohmann::json::array();
          for (size_t v = 0; v < kTagValues; ++v) {
            values.push_back("tag" + std::to_string(i) + "-" + std::to_string(q) + "-" +
                             std::to_string(v));
          }
          nlohmann::json filter = {{"kinds", {31000}}, {"limit", 1}, {"#t", values}};
          client->send("[\"REQ\",\"t" + std::to_string(q) + "\"," + filter.dump() + "]");
        }
        searchers.push_back(client.get());
        others.push_back(std::move(client));
      }
      drain = std::make_unique<BackgroundDrain>(searchers);
      for (size_t i = 0; i < kHoarders; ++i) {
        auto client = std::make_unique<RelayClient>();
        std::string error;
        if (!client->connect(relay->port(), error,
                             loopbackAddress(people + kStalled + kSearchers + kTaggers + i)) ||
            !client->authenticate(searchKeys[kTaggers + i], relay->url(), error)) {
          die("load: hoarding connection " + std::to_string(i) + ": " + error);
        }
        client->send(liveCards);
        others.push_back(std::move(client));
      }
      if (options.verbose) {
        std::cerr << "  hostile: " << searching << " searchers, " << kTaggers
                  << " tag filter holders and " << kHoarders << " live hoarders subscribed\n";
      }
    }
    // Each honest listener counts its own messages: its EOSE, then one EVENT per new card. Each
    // reads on a thread of its own, as a person's client on their own machine would, rather than
    // on the one thread that also publishes and drains the hostile connections: there it fell
    // behind with them, and the relay rightly took it for a slow reader.
    std::vector<std::atomic<size_t>> heard(kListeners);
    std::vector<std::unique_ptr<RelayClient>> listeners;
    std::vector<std::thread> listening;
    std::vector<Key> listenerKeys = makeKeys(kListeners, 507);
    for (size_t i = 0; i < kListeners; ++i) {
      auto client = std::make_unique<RelayClient>();
      std::string error;
      if (!client->connect(relay->port(), error,
                           loopbackAddress(people + kStalled + kSearchers + kTaggers + kHoarders +
                                           i)) ||
          !client->authenticate(listenerKeys[i], relay->url(), error)) {
        die("load: listener " + std::to_string(i) + ": " + error);
      }
      client->send(liveCards);
      listening.emplace_back([conn = client.get(), count = &heard[i]] {
        while (!conn->receive().empty()) ++*count;
      });
      listeners.push_back(std::move(client));
    }
    std::unique_ptr<Reconcilers> reconcilers;
    if (hostile) {
      std::vector<std::string> addresses;
      for (size_t i = 0; i < kReconcilers; ++i) {
        addresses.push_back(loopbackAddress(people + kStalled + kSearchers + kTaggers + kHoarders +
                                            kListeners + i));
      }
      reconcilers = std::make_unique<Reconcilers>(relay->port(), relay->url(), stalledKey,
                                                  history, addresses);
    }
    std::vector<std::unique_ptr<RelayClient>> clients;
    std::vector<RelayClient*> lanes;
    for (size_t c = 0; c < people; ++c) {
      auto client = std::make_unique<RelayClient>();
      std::string error;
      if (!client->connect(relay->port(), error, loopbackAddress(c)) ||
          !client->authenticate(keys[c], relay->url(), error)) {
        die("load: client " + std::to_string(c) + ": " + error);
      }
      lanes.push_back(client.get());
      clients.push_back(std::move(client));
    }
    LoadRun out;
    {
      RssSampler sampler(*relay);
      double cpuBefore = relay->cpuSeconds();
      if (reconcilers) reconcilers->start(kReconcilesPerSecond);
      out.result = publishPipelined(lanes, frames, kWindow);
      out.cpuMicrosPerEvent =
          (relay->cpuSeconds() - cpuBefore) * 1e6 / static_cast<double>(events.size());
      out.peakRssKb = sampler.peak();
    }
    if (out.result.failed) die("load: a publishing connection broke during the run");
    if (out.result.refused) die("load: the relay refused an event: " + out.result.firstRefusal);
    if (out.result.accepted != events.size()) die("load: not every event was acknowledged");
    // What was acknowledged may still be on its way to the listeners.
    size_t cards = people * (eventsEach / 10);
    auto complete = [&] {
      return static_cast<size_t>(
          std::count_if(heard.begin(), heard.end(), [&](size_t n) { return n >= cards + 1; }));
    };
    runUntil([&] { return complete() == kListeners; }, std::chrono::seconds(30));
    out.listenersComplete = complete();
    if (reconcilers) {
      reconcilers->stop();
      out.reconciled = reconcilers->complete();
      out.reconcileFailures = reconcilers->failed();
      out.firstReconcileFailure = reconcilers->firstFailure();
      reconcilers.reset();
    }
    if (options.verbose) {
      std::cerr << "  " << (hostile ? "hostile" : "quiet") << ": listeners heard";
      for (size_t n : heard) std::cerr << " " << n;
      std::cerr << " of " << cards + 1 << " messages\n";
    }
    // None lost: each person's events are all there, read back over a fresh connection.
    clients.clear();
    std::unique_ptr<RelayClient> reader;
    std::string error;
    size_t found = 0;
    for (size_t c = 0; c < people; c += std::max<size_t>(1, people / 50)) {
      reader = std::make_unique<RelayClient>();
      if (!reader->connect(relay->port(), error, loopbackAddress(c)) ||
          !reader->authenticate(keys[c], relay->url(), error)) {
        die("load: reader: " + error);
      }
      std::string filter = "[\"REQ\",\"mine\",{\"kinds\":[4444,31000],\"authors\":[\"" +
                           keys[c].pubkey + "\"],\"limit\":2000}]";
      long got = requestUntilEose(*reader, "mine", filter);
      // Of each person's events every one is stored; of the cards, the newest replaces the rest.
      size_t expected = eventsEach - eventsEach / 10 + (eventsEach >= 10 ? 1 : 0);
      if (got != static_cast<long>(expected)) {
        die("load: person " + std::to_string(c) + " has " + std::to_string(got) +
            " stored events, expected " + std::to_string(expected));
      }
      found += static_cast<size_t>(got);
    }
    if (options.verbose) {
      std::cerr << "  " << (hostile ? "hostile" : "quiet") << ": read back " << found
                << " events of " << (people + std::max<size_t>(1, people / 50) - 1) /
                                          std::max<size_t>(1, people / 50)
                << " people; " << (drain ? drain->received() : 0)
                << " messages to the searchers\n";
    }
    reader.reset();
    for (auto& listener : listeners) listener->shutdownSocket();
    for (auto& thread : listening) thread.join();
    listeners.clear();
    for (RelayClient* searcher : searchers) searcher->shutdownSocket();
    drain.reset();
    others.clear();
    if (!relay->stop()) die("load: the relay did not stop cleanly");
    return out;
  };

  LoadRun quiet = run(false, 0, 0);
  LoadRun strangers = run(true, 16, 0);
  LoadRun hostile = run(true, kStalled, kSearchers);
  double quietP99 = quantile(quiet.result.latenciesMs, 0.99);
  double hostileP99 = quantile(hostile.result.latenciesMs, 0.99);
  double total = static_cast<double>(events.size());
  std::cout << "load: " << grouped(static_cast<double>(people)) << " people × " << eventsEach
            << " events from " << grouped(static_cast<double>(people)) << " loopback addresses, "
            << kWindow << " in flight each, none lost: quiet " << grouped(total / quiet.result.seconds)
            << " events/s, OK p50 " << fixed(quantile(quiet.result.latenciesMs, 0.5), 1)
            << " ms, p99 " << fixed(quietP99, 1) << " ms; relay CPU "
            << fixed(quiet.cpuMicrosPerEvent, 0) << " µs per event, peak "
            << fixed(static_cast<double>(quiet.peakRssKb) / 1024, 0) << " MB" << std::endl;
  double strangersP99 = quantile(strangers.result.latenciesMs, 0.99);
  std::cout << "load with strangers alone (16 stalled replays, " << kTaggers
            << " connections of maximal tag filters, " << kHoarders
            << " hoarding live events, " << kReconcilers << " devices reconciling): "
            << grouped(total / strangers.result.seconds) << " events/s, OK p50 "
            << fixed(quantile(strangers.result.latenciesMs, 0.5), 1) << " ms, p99 "
            << fixed(strangersP99, 1) << " ms = " << fixed(strangersP99 / quietP99, 2)
            << "× quiet (target ≤ 2×); relay CPU " << fixed(strangers.cpuMicrosPerEvent, 0)
            << " µs per event; peak resident "
            << fixed(static_cast<double>(strangers.peakRssKb) / 1024, 0) << " MB; listeners "
            << strangers.listenersComplete << " of " << kListeners << "; reconciliations "
            << strangers.reconciled << " same, " << strangers.reconcileFailures << " not"
            << std::endl;
  std::cout << "load with 256 stalled replays, " << kSearchers * kSearchesEach
            << " live searches and " << kTaggers
            << " connections of maximal tag filters: " << grouped(total / hostile.result.seconds)
            << " events/s, OK p50 " << fixed(quantile(hostile.result.latenciesMs, 0.5), 1)
            << " ms, p99 " << fixed(hostileP99, 1) << " ms = " << fixed(hostileP99 / quietP99, 2)
            << "× quiet (target ≤ 2×); relay CPU " << fixed(hostile.cpuMicrosPerEvent, 0)
            << " µs per event; peak resident "
            << fixed(static_cast<double>(hostile.peakRssKb) / 1024, 0) << " MB (bound "
            << options.rssBoundMb << " MB)" << std::endl;
  std::cout << "load: honest live listeners that got every new card: quiet "
            << quiet.listenersComplete << " of " << kListeners << ", hostile "
            << hostile.listenersComplete << " of " << kListeners << " (40 connections hoarding "
            << "live events in the hostile run)" << std::endl;
  std::cout << "load: reconciliations of the stalled key's 4,000 messages in the hostile run ("
            << kReconcilers << " devices, each once a second): " << hostile.reconciled
            << " found the same sets, " << hostile.reconcileFailures << " did not"
            << (hostile.reconcileFailures ? " (first: " + hostile.firstReconcileFailure + ")" : "")
            << std::endl;
  if (hostile.reconcileFailures != 0 || hostile.reconciled == 0 ||
      strangers.reconcileFailures != 0 || strangers.reconciled == 0) {
    std::cout << "load: A RECONCILIATION FAILED" << std::endl;
  }
  if (std::max(hostile.peakRssKb, strangers.peakRssKb) / 1024.0 > options.rssBoundMb) {
    std::cout << "load: RESIDENT MEMORY ABOVE THE BOUND" << std::endl;
  }
  if (quiet.listenersComplete != kListeners || hostile.listenersComplete != kListeners ||
      strangers.listenersComplete != kListeners) {
    std::cout << "load: AN HONEST LISTENER MISSED LIVE CARDS" << std::endl;
  }
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--relay" && i + 1 < argc) {
      options.relay = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      options.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--other" && i + 1 < argc) {
      options.other = argv[++i];
    } else if (arg == "--processes" && i + 1 < argc) {
      options.processes = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--db" && i + 1 < argc) {
      options.db = argv[++i];
    } else if (arg == "--people" && i + 1 < argc) {
      options.people = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--events" && i + 1 < argc) {
      options.events = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--rss-bound-mb" && i + 1 < argc) {
      options.rssBoundMb = std::atof(argv[++i]);
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (options.mode.empty() && arg[0] != '-') {
      options.mode = arg;
    } else {
      die("unknown argument " + arg);
    }
  }
  return options;
}

}  // namespace
}  // namespace pairloom::bench

int main(int argc, char** argv) {
  using namespace pairloom::bench;
  Options options = parse(argc, argv);
  // Descriptors for both ends of every connection; the relay child inherits the limit.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (options.processes > 1 && (options.mode != "ingest" || options.db.empty())) {
    die("--processes: only for ingest on --db (processes share a PostgreSQL database)");
  }
  if (options.mode == "ingest") {
    ingest(options);
  } else if (options.mode == "replay") {
    replay(options);
  } else if (options.mode == "fanout") {
    fanout(options);
  } else if (options.mode == "search") {
    search(options);
  } else if (options.mode == "idle") {
    idle(options);
  } else if (options.mode == "agent") {
    agentBench(options.relay, options.runs ? options.runs : 3, options.verbose);
  } else if (options.mode == "compare") {
    compare(options);
  } else if (options.mode == "load") {
    load(options);
  } else {
    die("usage: pairloom-relay-bench ingest|replay|search|fanout|idle|agent|load|compare [--relay PATH] "
        "[--other PATH] [--db URL] [--processes N] [--runs N] [--people N] [--events N] [--rss-bound-mb MB] [--verbose]");
  }
  return 0;
}
