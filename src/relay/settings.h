// Run-time settings of the relay service, read from the environment and a KEY=value file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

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
  int64_t maxFutureSeconds = 15 * 60;
  int64_t authWindowSeconds = 10 * 60;
  double eventsPerSecondPerIp = 100;
  double eventBurstPerIp = 1000;
  double reqsPerSecondPerIp = 50;
  double reqBurstPerIp = 200;
  size_t maxConnectionsPerIp = 256;
  size_t maxInFlightPerConnection = 64;
  size_t maxQueuedBytesPerConnection = 16 * 1024 * 1024;
  int handshakeTimeoutSeconds = 15;
  int idleTimeoutSeconds = 300;
};

struct Settings {
  std::string listenHost = "127.0.0.1";
  uint16_t listenPort = 8080;
  std::string dbPath = "var/pairloom.db";
  std::string siteDir = "build/site";
  // Public address of the relay (wss://host/relay) when it runs behind a proxy; empty means the
  // address is taken from each request's Host or X-Forwarded-Host header and path.
  std::string publicRelay;
  std::string adminToken;
  int perUser = 20;
  Limits limits;
};

// Parses KEY=value lines; blank lines and lines starting with '#' are skipped, a value may be
// wrapped in double or single quotes.
std::map<std::string, std::string> parseDevVars(const std::string& text);

// Builds the settings from `env` (which wins) and the values of the .dev.vars file. Returns false
// with `error` set when a value is malformed.
bool loadSettings(const std::map<std::string, std::string>& env,
                  const std::map<std::string, std::string>& fileVars, Settings& out,
                  std::string& error);

// Reads the process environment and the .dev.vars file named by PAIRLOOM_DEV_VARS (default
// src/relay/.dev.vars; empty for none; a missing file is fine).
bool loadSettingsFromProcess(Settings& out, std::string& error);

}  // namespace pairloom
