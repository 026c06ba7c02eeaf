#include "settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace pairloom {
namespace {

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

template <typename T>
bool parseNumber(const std::string& text, T& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

bool parseListen(const std::string& text, Settings& out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  if (!parseNumber(text.substr(colon + 1), port) || port > 65535) return false;
  out.listenHost = host;
  out.listenPort = static_cast<uint16_t>(port);
  return true;
}

// The address as 16 bytes, IPv4 mapped into IPv6 (::ffff:a.b.c.d), so that an IPv4 peer seen
// on a dual-stack socket compares like one seen on an IPv4 socket.
bool parseAddress(const std::string& text, std::array<uint8_t, 16>& out, bool& v4) {
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    out.fill(0);
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    v4 = true;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    v4 = false;
    return true;
  }
  return false;
}

bool parseProxies(const std::string& text, std::vector<AddressRange>& out) {
  out.clear();
  std::istringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    item = trim(item);
    if (item.empty()) continue;
    AddressRange range;
    if (!parseAddressRange(item, range)) return false;
    out.push_back(range);
  }
  return true;
}

template <typename Get>
Status loadAgentSettings(Get& get, AgentSettings& out) {
  std::string value;
  if (get("PAIRLOOM_MODEL_BASE", value) && !value.empty()) out.base = value;
  if (get("PAIRLOOM_MODEL", value) && !value.empty()) out.model = value;
  if (get("PAIRLOOM_MODEL_KEY", value) && !value.empty()) out.key = value;
  if (get("PAIRLOOM_SECRET", value)) {
    if (!value.empty() && value.size() < 16) {
      return Status::error("PAIRLOOM_SECRET must be at least 16 characters long");
    }
    out.secret = value;
  }
  struct Range {
    const char* key;
    int low;
    int high;
    std::optional<int>* optional;
    int* plain;
  };
  const Range ranges[] = {
      {"PAIRLOOM_PER_USER", 0, 10000, &out.perUser, nullptr},
      {"PAIRLOOM_PER_DAY", 0, 1000000, &out.perDay, nullptr},
      {"PAIRLOOM_MAX_TOKENS", 100, 8000, &out.maxTokens, nullptr},
      {"PAIRLOOM_MODEL_TIMEOUT", 1, kMaxModelTimeoutSeconds, nullptr, &out.timeoutSeconds},
      {"PAIRLOOM_AGENT_WORKERS", 1, 256, nullptr, &out.workers},
      {"PAIRLOOM_AGENT_QUEUE", 0, 4096, nullptr, &out.queued},
      {"PAIRLOOM_AGENT_ADDRESS_DAY", 0, 1000000, nullptr, &out.perAddress},
  };
  for (const auto& r : ranges) {
    if (!get(r.key, value)) continue;
    int number = 0;
    if (!parseNumber(value, number) || number < r.low || number > r.high) {
      return Status::error(std::string(r.key) + " must be a whole number from " +
                           std::to_string(r.low) + " to " + std::to_string(r.high) + ", got \"" +
                           value + "\"");
    }
    if (r.optional) *r.optional = number;
    if (r.plain) *r.plain = number;
  }
  const std::pair<const char*, double*> rates[] = {
      {"PAIRLOOM_AGENT_ADDRESS_RATE", &out.addressRate},
      {"PAIRLOOM_AGENT_ADDRESS_BURST", &out.addressBurst},
  };
  for (const auto& [key, target] : rates) {
    if (!get(key, value)) continue;
    int number = 0;
    if (!parseNumber(value, number) || number < 1 || number > 1000000) {
      return Status::error(std::string(key) + " must be a whole number from 1 to 1000000, got \"" +
                           value + "\"");
    }
    *target = number;
  }
  if (get("PAIRLOOM_MODEL_PRIVATE", value)) {
    if (value != "0" && value != "1") {
      return Status::error("PAIRLOOM_MODEL_PRIVATE must be 0 or 1, got \"" + value + "\"");
    }
    out.allowPrivateBase = value == "1";
  }
  return Status::success();
}

}  // namespace

bool parseAddressRange(std::string_view text, AddressRange& out) {
  size_t slash = text.find('/');
  std::string address(text.substr(0, slash));
  bool v4 = false;
  if (!parseAddress(address, out.bytes, v4)) return false;
  int bits = v4 ? 32 : 128;
  if (slash != std::string_view::npos) {
    std::string prefix(text.substr(slash + 1));
    if (!parseNumber(prefix, bits) || bits < 0 || bits > (v4 ? 32 : 128)) return false;
  }
  out.prefixBits = v4 ? bits + 96 : bits;
  return true;
}

bool addressInRanges(std::string_view ip, const std::vector<AddressRange>& ranges) {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
  if (!parseAddress(std::string(ip), bytes, v4)) return false;
  for (const auto& range : ranges) {
    int bits = range.prefixBits;
    bool inside = true;
    for (int i = 0; i < 16 && bits > 0 && inside; ++i, bits -= 8) {
      uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
      inside = (bytes[i] & mask) == (range.bytes[i] & mask);
    }
    if (inside) return true;
  }
  return false;
}

std::vector<AddressRange> loopbackRanges() {
  std::vector<AddressRange> ranges(2);
  parseAddressRange("127.0.0.0/8", ranges[0]);
  parseAddressRange("::1", ranges[1]);
  return ranges;
}

std::map<std::string, std::string> parseDevVars(const std::string& text) {
  std::map<std::string, std::string> vars;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!key.empty()) vars[key] = value;
  }
  return vars;
}

Result<Settings> loadSettings(const std::map<std::string, std::string>& env,
                              const std::map<std::string, std::string>& fileVars) {
  Settings out;
  auto get = [&](const char* key, std::string& value) {
    if (auto it = env.find(key); it != env.end()) {
      value = it->second;
      return true;
    }
    if (auto it = fileVars.find(key); it != fileVars.end()) {
      value = it->second;
      return true;
    }
    return false;
  };
  std::string value;
  if (get("PAIRLOOM_LISTEN", value) && !parseListen(value, out)) {
    return Status::error("PAIRLOOM_LISTEN must be host:port, got \"" + value + "\"");
  }
  if (get("PAIRLOOM_DB", value) && !value.empty()) out.dbPath = value;
  if (get("PAIRLOOM_SITE", value) && !value.empty()) out.siteDir = value;
  if (get("PAIRLOOM_PUBLIC_RELAY", value)) out.publicRelay = value;
  if (get("ADMIN_TOKEN", value)) out.adminToken = value;
  if (get("PAIRLOOM_TRUSTED_PROXIES", value) && !parseProxies(value, out.trustedProxies)) {
    return Status::error(
        "PAIRLOOM_TRUSTED_PROXIES must be addresses or address/prefix blocks separated by "
        "commas, got \"" +
        value + "\"");
  }

  struct Number {
    const char* key;
    double* real;
    size_t* count;
    int* small;
  };
  Limits& l = out.limits;
  const Number numbers[] = {
      {"PAIRLOOM_RATE_EVENTS", &l.eventsPerSecondPerIp, nullptr, nullptr},
      {"PAIRLOOM_RATE_EVENTS_BURST", &l.eventBurstPerIp, nullptr, nullptr},
      {"PAIRLOOM_RATE_REQS", &l.reqsPerSecondPerIp, nullptr, nullptr},
      {"PAIRLOOM_RATE_REQS_BURST", &l.reqBurstPerIp, nullptr, nullptr},
      {"PAIRLOOM_RATE_AUTH", &l.authsPerSecondPerIp, nullptr, nullptr},
      {"PAIRLOOM_RATE_AUTH_BURST", &l.authBurstPerIp, nullptr, nullptr},
      {"PAIRLOOM_REPLAY_BYTES_TOTAL", nullptr, &l.maxReplayBytesTotal, nullptr},
      {"PAIRLOOM_REPLAY_STALL_TIMEOUT", nullptr, nullptr, &l.replayStallSeconds},
      {"PAIRLOOM_LIVE_SEARCHES", nullptr, &l.maxSearchFiltersPerConnection, nullptr},
      {"PAIRLOOM_QUEUE_BYTES", nullptr, &l.maxQueuedBytesPerConnection, nullptr},
      {"PAIRLOOM_LIVE_BYTES_TOTAL", nullptr, &l.maxLiveBytesTotal, nullptr},
      {"PAIRLOOM_LIVE_STALL_TIMEOUT", nullptr, nullptr, &l.liveStallSeconds},
      {"PAIRLOOM_LIVE_FILTER_VALUES", nullptr, &l.maxFilterValuesPerConnection, nullptr},
      {"PAIRLOOM_FANOUT_QUEUE", nullptr, &l.maxFanoutBacklog, nullptr},
      {"PAIRLOOM_IP_DOWNLOADS", nullptr, &l.maxDownloadsPerIp, nullptr},
      {"PAIRLOOM_STRANGER_DMS", nullptr, &l.directMessagesToStrangerPerDay, nullptr},
      {"PAIRLOOM_NEG_SESSIONS", nullptr, &l.maxNegSessions, nullptr},
      {"PAIRLOOM_NEG_ITEMS", nullptr, &l.maxNegItems, nullptr},
      {"PAIRLOOM_NEG_ITEMS_TOTAL", nullptr, &l.maxNegItemsTotal, nullptr},
      {"PAIRLOOM_NEG_MESSAGE_BYTES", nullptr, &l.maxNegMessageBytes, nullptr},
      {"PAIRLOOM_NEG_IDLE_TIMEOUT", nullptr, nullptr, &l.negIdleSeconds},
      {"PAIRLOOM_IP_CONNECTIONS", nullptr, &l.maxConnectionsPerIp, nullptr},
      {"PAIRLOOM_MAX_CONNECTIONS", nullptr, &l.maxConnections, nullptr},
      {"PAIRLOOM_MAX_SUBSCRIPTIONS", nullptr, &l.maxSubscriptions, nullptr},
      {"PAIRLOOM_IDLE_TIMEOUT", nullptr, nullptr, &l.idleTimeoutSeconds},
      {"PAIRLOOM_HANDSHAKE_TIMEOUT", nullptr, nullptr, &l.handshakeTimeoutSeconds},
      {"PAIRLOOM_AUTH_TIMEOUT", nullptr, nullptr, &l.authTimeoutSeconds},
      {"PAIRLOOM_NETWORK_THREADS", nullptr, nullptr, &out.networkThreads},
  };
  if (Status agent = loadAgentSettings(get, out.agent); !agent.ok()) return agent;
  for (const auto& n : numbers) {
    if (!get(n.key, value)) continue;
    bool ok = false;
    if (n.real) {
      char* end = nullptr;
      double v = std::strtod(value.c_str(), &end);
      ok = !value.empty() && *end == '\0' && v > 0;
      if (ok) *n.real = v;
    } else if (n.count) {
      ok = parseNumber(value, *n.count) && *n.count > 0;
    } else {
      ok = parseNumber(value, *n.small) && *n.small >= 0;
    }
    if (!ok) {
      return Status::error(std::string(n.key) + " must be a positive number, got \"" + value +
                           "\"");
    }
  }
  // Below this one range's answer and the fingerprint of the rest would not fit in a message.
  if (l.maxNegMessageBytes < 8192) {
    return Status::error("PAIRLOOM_NEG_MESSAGE_BYTES must be at least 8192");
  }
  if (out.networkThreads > kMaxNetworkThreads) {
    return Status::error("PAIRLOOM_NETWORK_THREADS must be at most " +
                         std::to_string(kMaxNetworkThreads));
  }
  return out;
}

int defaultNetworkThreads(unsigned cpus) { return static_cast<int>(std::clamp(cpus, 2u, 4u)); }

Result<Settings> loadSettingsFromProcess() {
  std::map<std::string, std::string> env;
  for (char** item = environ; *item; ++item) {
    std::string entry(*item);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::string path = "src/relay/.dev.vars";
  if (auto it = env.find("PAIRLOOM_DEV_VARS"); it != env.end()) path = it->second;
  std::map<std::string, std::string> fileVars;
  if (!path.empty()) {
    std::ifstream file(path);
    if (file) {
      std::stringstream text;
      text << file.rdbuf();
      fileVars = parseDevVars(text.str());
    }
  }
  return loadSettings(env, fileVars);
}

}  // namespace pairloom
