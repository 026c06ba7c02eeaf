// Run-time settings of the relay service, read from the environment and a KEY=value file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace pairloom {

// Bounds on what one client may send and hold. Defaults follow what well-run public relays use.
struct Limits {
  size_t maxMessageBytes = 128 * 1024;
  size_t maxEventBytes = 64 * 1024;
  size_t maxSubscriptions = 20;
  size_t maxFilters = 10;
  size_t maxFilterValues = 500;
  size_t maxTags = 100;
  size_t maxSubIdLength = 64;
  size_t maxSearchLength = 256;
  size_t maxJsonDepth = 8;
  int64_t maxLimit = 2000;
  int64_t defaultLimit = 500;
  // The limits of all filters of one REQ together; later filters get what is left.
  int64_t maxLimitPerReq = 4000;
  int64_t maxFutureSeconds = 15 * 60;
  int64_t authWindowSeconds = 10 * 60;
  double eventsPerSecondPerIp = 100;
  double eventBurstPerIp = 1000;
  double reqsPerSecondPerIp = 50;
  double reqBurstPerIp = 200;
  // AUTH costs a signature check; a reconnecting client needs one per connection.
  double authsPerSecondPerIp = 2;
  double authBurstPerIp = 20;
  size_t maxConnectionsPerIp = 256;
  size_t maxConnections = 20000;
  size_t maxInFlightPerConnection = 64;
  // Messages waiting for a client that reads slowly, live events held back during a replay
  // included. Past it the client is dropped.
  size_t maxQueuedBytesPerConnection = 16 * 1024 * 1024;  // PAIRLOOM_QUEUE_BYTES
  // Stored events read for one REQ, and for all REQs of a connection whose events are not sent
  // yet. They go out as the client reads, so they do not count against the queue above. A REQ
  // that reaches its share gets the newest events that fit. The filters of a REQ share its
  // budget in proportion to their limits, so the budget holds maxLimitPerReq of the largest
  // direct messages the store keeps (4000 × 19,716 bytes = 78.9 MB): every filter gets its
  // whole limit, the client's two of 2000 included. Only bytes actually read count.
  size_t maxReplayBytesPerReq = 80 * 1024 * 1024;
  size_t maxReplayBytesPerConnection = 96 * 1024 * 1024;
  // Stored events read and not yet sent, of all connections together: with the queues above,
  // this bounds what clients that never read can make the relay hold.
  size_t maxReplayBytesTotal = 512 * 1024 * 1024;
  // A replay whose client reads nothing for this long ends with the connection.
  int replayStallSeconds = 30;
  // Live events queued or held back, of all connections together (PAIRLOOM_LIVE_BYTES_TOTAL);
  // past it connections are closed to make room: those that have read nothing for longest first,
  // readers that fall furthest behind last.
  size_t maxLiveBytesTotal = 256 * 1024 * 1024;
  // A live event that waits in a connection's queue this long ends the connection
  // (PAIRLOOM_LIVE_STALL_TIMEOUT; 0: never): a client that reads a little now and then must not
  // hold its queue full for ever.
  int liveStallSeconds = 30;
  // Values (ids, authors, kinds, tag values, and one per filter) in the open subscriptions of one
  // connection (PAIRLOOM_LIVE_FILTER_VALUES): each new event is matched against them on the one
  // fan-out thread.
  size_t maxFilterValuesPerConnection = 2000;
  // Events stored and waiting for live matching (PAIRLOOM_FANOUT_QUEUE); past it new
  // subscriptions are refused as "relay busy" until it drains (OKs still wait only for matching,
  // never for this).
  size_t maxFanoutBacklog = 10000;
  // Filters with a search in the open subscriptions of one connection: each live one is matched
  // against every new card.
  size_t maxSearchFiltersPerConnection = 4;
  // Files over a mebibyte sent at once to one address (PAIRLOOM_IP_DOWNLOADS); past it a
  // download is refused with 429 until one ends.
  size_t maxDownloadsPerIp = 4;
  // Direct messages a key may store per UTC day for someone who never wrote to it
  // (PAIRLOOM_STRANGER_DMS); the store's quota for people who did is larger.
  size_t directMessagesToStrangerPerDay = 50;
  // Set reconciliation (NEG-OPEN): sessions open at once on one connection
  // (PAIRLOOM_NEG_SESSIONS); items one session may hold (PAIRLOOM_NEG_ITEMS; a filter matching
  // more is refused as "blocked"), and all sessions of all connections together
  // (PAIRLOOM_NEG_ITEMS_TOTAL, 40 bytes each); the largest reconciliation message either way,
  // in bytes before hex (PAIRLOOM_NEG_MESSAGE_BYTES, at least 8192); and the time a session may
  // wait for the client's next message (PAIRLOOM_NEG_IDLE_TIMEOUT).
  size_t maxNegSessions = 4;
  size_t maxNegItems = 100000;
  size_t maxNegItemsTotal = 4000000;
  size_t maxNegMessageBytes = 32 * 1024;
  int negIdleSeconds = 60;
  int handshakeTimeoutSeconds = 15;
  int idleTimeoutSeconds = 300;
  // A connection that has not authenticated by then is closed (0: never).
  int authTimeoutSeconds = 60;
};

// An IPv4 or IPv6 address block; IPv4 is kept as an IPv4-mapped IPv6 address.
struct AddressRange {
  std::array<uint8_t, 16> bytes{};
  int prefixBits = 128;
};

// Parses "a.b.c.d", "a.b.c.d/n", an IPv6 address or "addr/n". False when malformed.
bool parseAddressRange(std::string_view text, AddressRange& out);

// True when `ip` (as the socket reports it) lies in one of `ranges`.
bool addressInRanges(std::string_view ip, const std::vector<AddressRange>& ranges);

// Loopback: 127.0.0.0/8 and ::1.
std::vector<AddressRange> loopbackRanges();

// The official agent service. The configuration fields are first values only: once stored in the
// database, what is stored wins (the admin console changes it there). Unset fields that were never
// stored take the service's defaults.
struct AgentSettings {
  std::optional<std::string> base;   // PAIRLOOM_MODEL_BASE
  std::optional<std::string> model;  // PAIRLOOM_MODEL
  std::optional<std::string> key;    // PAIRLOOM_MODEL_KEY
  std::optional<int> perUser;        // PAIRLOOM_PER_USER, 0 to 10000
  std::optional<int> perDay;         // PAIRLOOM_PER_DAY, 0 to 1000000
  std::optional<int> maxTokens;      // PAIRLOOM_MAX_TOKENS, 100 to 8000
  // PAIRLOOM_SECRET: the server secret that the stored provider key is sealed under. Without it
  // no key can be stored. At least 16 characters.
  std::string secret;
  // Total time one model call may take (PAIRLOOM_MODEL_TIMEOUT, seconds). At most
  // kMaxModelTimeoutSeconds: a person's page waits only so long for an answer.
  int timeoutSeconds = 100;
  // Model calls running at once, and waiting beyond those (PAIRLOOM_AGENT_WORKERS,
  // PAIRLOOM_AGENT_QUEUE); past both a request is refused at once.
  int workers = 8;
  int queued = 8;
  // Admissions per client address (IPv6 by /64): a rate per second with its burst
  // (PAIRLOOM_AGENT_ADDRESS_RATE, PAIRLOOM_AGENT_ADDRESS_BURST), and calls per UTC day
  // (PAIRLOOM_AGENT_ADDRESS_DAY, shared by every process on the database), so that one address
  // with many fresh keys cannot spend the whole site's day.
  double addressRate = 1;
  double addressBurst = 5;
  int perAddress = 100;
  // A provider base on a loopback, link-local or private address (PAIRLOOM_MODEL_PRIVATE=1).
  // Off, the key is never sent to such an address, whatever the base names or resolves to.
  bool allowPrivateBase = false;
};

// The longest PAIRLOOM_MODEL_TIMEOUT; with a wait in the queue it stays within what the page
// waits for an answer (150 s).
inline constexpr int kMaxModelTimeoutSeconds = 120;

struct Settings {
  std::string listenHost = "127.0.0.1";
  uint16_t listenPort = 8080;
  std::string dbPath = "var/pairloom.db";
  std::string siteDir = "build/site";
  // Public address of the relay (wss://host/relay) that AUTH events must name
  // (PAIRLOOM_PUBLIC_RELAY). Required unless the relay listens on loopback only; then empty
  // means the loopback names of the listen address.
  std::string publicRelay;
  // Peers whose X-Forwarded-For is believed (PAIRLOOM_TRUSTED_PROXIES, comma-separated
  // addresses or blocks; empty for none). Anyone else could name any address there and so
  // escape the per-address limits.
  std::vector<AddressRange> trustedProxies = loopbackRanges();
  std::string adminToken;
  AgentSettings agent;
  Limits limits;
  // Threads that run the connections (PAIRLOOM_NETWORK_THREADS, up to kMaxNetworkThreads); 0 for
  // defaultNetworkThreads.
  int networkThreads = 0;
};

// The network threads for a machine with `cpus` processors: as many, from 2 to 4. They only parse
// frames and move bytes; signature checks, the store, queries and live matching have threads of
// their own. Past a few, every handler posted to the network threads mostly finds one of them
// idle and pays a wake-up: with 15 on a 15-processor machine, publishing beside 256 stalled
// replays and 2,000 live searches ran at a quarter of the rate it had with 4.
int defaultNetworkThreads(unsigned cpus);
inline constexpr int kMaxNetworkThreads = 64;

// Parses KEY=value lines; blank lines and lines starting with '#' are skipped, a value may be
// wrapped in double or single quotes.
std::map<std::string, std::string> parseDevVars(const std::string& text);

// Builds the settings from `env` (which wins) and the values of the .dev.vars file, over the
// defaults. Fails, naming the setting, when a value is malformed.
Result<Settings> loadSettings(const std::map<std::string, std::string>& env,
                              const std::map<std::string, std::string>& fileVars);

// Reads the process environment and the .dev.vars file named by PAIRLOOM_DEV_VARS (default
// src/relay/.dev.vars; empty for none; a missing file is fine).
Result<Settings> loadSettingsFromProcess();

}  // namespace pairloom
