#include "settings.h"

#include <charconv>
#include <cstdlib>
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

}  // namespace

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

bool loadSettings(const std::map<std::string, std::string>& env,
                  const std::map<std::string, std::string>& fileVars, Settings& out,
                  std::string& error) {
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
    error = "PAIRLOOM_LISTEN must be host:port, got \"" + value + "\"";
    return false;
  }
  if (get("PAIRLOOM_DB", value) && !value.empty()) out.dbPath = value;
  if (get("PAIRLOOM_SITE", value) && !value.empty()) out.siteDir = value;
  if (get("PAIRLOOM_PUBLIC_RELAY", value)) out.publicRelay = value;
  if (get("ADMIN_TOKEN", value)) out.adminToken = value;

  struct Number {
    const char* key;
    double* real;
    size_t* count;
    int* small;
  };
  Limits& l = out.limits;
  const Number numbers[] = {
      {"PAIRLOOM_PER_USER", nullptr, nullptr, &out.perUser},
      {"PAIRLOOM_RATE_EVENTS", &l.eventsPerSecondPerIp, nullptr, nullptr},
      {"PAIRLOOM_RATE_EVENTS_BURST", &l.eventBurstPerIp, nullptr, nullptr},
      {"PAIRLOOM_RATE_REQS", &l.reqsPerSecondPerIp, nullptr, nullptr},
      {"PAIRLOOM_RATE_REQS_BURST", &l.reqBurstPerIp, nullptr, nullptr},
      {"PAIRLOOM_IP_CONNECTIONS", nullptr, &l.maxConnectionsPerIp, nullptr},
      {"PAIRLOOM_MAX_SUBSCRIPTIONS", nullptr, &l.maxSubscriptions, nullptr},
      {"PAIRLOOM_IDLE_TIMEOUT", nullptr, nullptr, &l.idleTimeoutSeconds},
      {"PAIRLOOM_HANDSHAKE_TIMEOUT", nullptr, nullptr, &l.handshakeTimeoutSeconds},
  };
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
      error = std::string(n.key) + " must be a positive number, got \"" + value + "\"";
      return false;
    }
  }
  return true;
}

bool loadSettingsFromProcess(Settings& out, std::string& error) {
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
  return loadSettings(env, fileVars, out, error);
}

}  // namespace pairloom
