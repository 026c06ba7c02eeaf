#include "launch_args.h"

#include <algorithm>

namespace pairloom {
namespace {

// Valid UTF-8 survives unchanged; anything else is replaced the way the JSON writer replaces it.
nlohmann::ordered_json textOrNull(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  const std::string dumped = nlohmann::ordered_json(*value).dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return nlohmann::ordered_json::parse(dumped);
}

}  // namespace

std::optional<std::string> argValue(std::span<const std::string> args, std::string_view name) {
  const auto found = std::find(args.begin(), args.end(), name);
  if (found == args.end() || std::next(found) == args.end()) return std::nullopt;
  return *std::next(found);
}

nlohmann::ordered_json launchArgs(std::span<const std::string> args) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["profile"] = textOrNull(argValue(args, "--profile"));
  record["relay"] = textOrNull(argValue(args, "--relay"));
  return record;
}

InfoRequest infoRequest(std::span<const std::string> args) {
  const auto given = [&](std::string_view name) {
    return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), name) != args.end();
  };
  if (given("--help") || given("-h")) return InfoRequest::kHelp;
  if (given("--version")) return InfoRequest::kVersion;
  return InfoRequest::kNone;
}

std::string usageText() {
  return "Usage: pairloom [--profile NAME] [--relay URL]\n"
         "Opens the Pairloom window: find developers, exchange friend requests and chat, end to\n"
         "end encrypted, through a relay. The keys stay on this device.\n"
         "\n"
         "Options:\n"
         "  --profile NAME  open a separate profile (its own keys, friends and messages) in a\n"
         "                  window titled \"Pairloom \u00B7 NAME\"; one window per profile\n"
         "  --relay URL     connect to this relay, e.g. wss://relay.example.org/relay\n"
         "  -h, --help      print this help and exit\n"
         "  --version       print the version and exit\n";
}

std::string versionText() { return std::string("pairloom ") + PAIRLOOM_VERSION + "\n"; }

std::string windowTitle(const std::optional<std::string>& profile) {
  if (!profile) return "Pairloom";
  return "Pairloom \u00B7 " + *profile;
}

}  // namespace pairloom
