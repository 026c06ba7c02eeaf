// pairloom-relay-bench: measures the release relay binary and prints one line per figure with
// its target. Each benchmark starts its own relay on a free loopback port with a fresh database
// and stops it at the end; every loop is bounded in count and a watchdog bounds it in time.
//
//   pairloom-relay-bench ingest|replay|search|idle|agent --relay build/release/bin/pairloom-relay
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent_bench.h"
#include "relay_process.h"
#include "seed.h"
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

std::unique_ptr<RelayProcess> startRelay(const Options& options, const TempDir& dir) {
  auto relay = std::make_unique<RelayProcess>(options.relay, dir.path() / "relay.db", benchEnv());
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
void ingest(const Options& options) {
  constexpr size_t kConnections = 10;
  constexpr size_t kEventsEach = 500;
  constexpr size_t kWindow = 32;
  int runs = options.runs ? options.runs : 3;

  std::vector<Key> authors = makeKeys(kConnections, 101);
  std::vector<Key> recipients = makeKeys(50, 102);
  std::mt19937_64 rng(103);
  int64_t now = nowSeconds();
  std::vector<Event> events;
  std::vector<const Key*> signers;
  for (size_t c = 0; c < kConnections; ++c) {
    for (size_t i = 0; i < kEventsEach; ++i) {
      const Key& to = recipients[rng() % recipients.size()];
      events.push_back(directMessage(authors[c], to.pubkey, now - static_cast<int64_t>(i), rng));
      signers.push_back(&authors[c]);
    }
  }
  signAll(events, signers);
  std::vector<std::vector<std::string>> frames(kConnections);
  for (size_t i = 0; i < events.size(); ++i) {
    frames[i / kEventsEach].push_back("[\"EVENT\"," + events[i].raw + "]");
  }

  std::vector<double> rates;
  std::vector<double> cpuMicros;
  for (int run = 0; run < runs; ++run) {
    TempDir dir;
    auto relay = startRelay(options, dir);
    Watchdog watchdog("ingest", seconds(120), relay->pid());
    std::vector<std::unique_ptr<RelayClient>> clients;
    std::vector<RelayClient*> lanes;
    for (size_t c = 0; c < kConnections; ++c) {
      clients.push_back(authedClient(*relay, authors[c]));
      lanes.push_back(clients.back().get());
    }
    double cpuBefore = relay->cpuSeconds();
    PipelineResult result = publishPipelined(lanes, frames, kWindow);
    cpuMicros.push_back((relay->cpuSeconds() - cpuBefore) * 1e6 /
                        static_cast<double>(events.size()));
    if (result.failed) die("ingest: a connection broke during the run");
    if (result.refused) die("ingest: the relay refused an event: " + result.firstRefusal);
    if (result.accepted != events.size()) die("ingest: not every event was accepted");
    double rate = static_cast<double>(result.accepted) / result.seconds;
    rates.push_back(rate);
    if (options.verbose) std::cerr << "  run " << run + 1 << ": " << grouped(rate) << " events/s\n";
    clients.clear();
    if (!relay->stop()) die("ingest: the relay did not stop cleanly");
  }
  std::string all;
  for (double r : rates) all += (all.empty() ? "" : ", ") + grouped(r);
  std::cout << "ingest: " << grouped(quantile(rates, 0.5)) << " events/s (target ≥ 15,000; "
            << kConnections << " connections × " << kEventsEach << " events, " << kWindow
            << " in flight; median of " << runs << " runs: " << all << "; relay CPU "
            << fixed(quantile(cpuMicros, 0.5), 0) << " µs per event)" << std::endl;
}

// The "dm" subscription after authentication replays 4000 stored messages (2000 to the key,
// 2000 from it) out of a database that also holds other people's messages.
void replay(const Options& options) {
  constexpr size_t kPerSide = 2000;
  constexpr size_t kNoise = 20000;
  int runs = options.runs ? options.runs : 30;

  Key owner = makeKeys(1, 201)[0];
  TempDir dir;
  int64_t stored = seedStore(dir.path() / "relay.db", dmHistory(owner, kPerSide, kNoise, 202));
  if (stored != static_cast<int64_t>(2 * kPerSide + kNoise)) die("replay: seeding failed");
  auto relay = startRelay(options, dir);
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
  std::cout << "dm replay: " << fixed(quantile(samples, 0.5), 1)
            << " ms from REQ to EOSE for 4,000 stored messages (target ≤ 25 ms; median of " << runs
            << " runs, p90 " << fixed(quantile(samples, 0.9), 1) << " ms; relay CPU "
            << fixed(cpu * 1000 / runs, 1) << " ms per replay; "
            << grouped(static_cast<double>(stored)) << " messages stored)" << std::endl;
}

// Plaza searches over 100,000 stored cards, one REQ at a time on one connection.
void search(const Options& options) {
  constexpr size_t kCards = 100000;
  int rounds = options.runs ? options.runs : 10;

  TempDir dir;
  auto seedStart = Clock::now();
  int64_t stored = seedStore(dir.path() / "relay.db", cards(kCards, 301));
  if (stored != static_cast<int64_t>(kCards)) die("search: seeding failed");
  if (options.verbose) std::cerr << "  seeded in " << fixed(msSince(seedStart) / 1000, 1) << " s\n";
  auto relay = startRelay(options, dir);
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
  std::cout << "plaza search: p50 " << fixed(quantile(samples, 0.5), 2)
            << " ms over 100,000 cards (target ≤ 5 ms; p95 " << fixed(quantile(samples, 0.95), 2)
            << " ms; " << samples.size() << " searches of " << queries.size() << " texts, "
            << fixed(static_cast<double>(found) / static_cast<double>(samples.size()), 1)
            << " cards each on average; relay CPU "
            << fixed(cpu * 1000 / static_cast<double>(samples.size()), 2) << " ms per search)"
            << std::endl;
  std::cout << "plaza newest cards: p50 " << fixed(quantile(newest, 0.5), 2)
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
  auto relay = startRelay(options, dir);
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

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--relay" && i + 1 < argc) {
      options.relay = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      options.runs = std::max(1, std::atoi(argv[++i]));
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
  if (options.mode == "ingest") {
    ingest(options);
  } else if (options.mode == "replay") {
    replay(options);
  } else if (options.mode == "search") {
    search(options);
  } else if (options.mode == "idle") {
    idle(options);
  } else if (options.mode == "agent") {
    agentBench(options.relay, options.runs ? options.runs : 3, options.verbose);
  } else {
    die("usage: pairloom-relay-bench ingest|replay|search|idle|agent [--relay PATH] [--runs N] "
        "[--verbose]");
  }
  return 0;
}
