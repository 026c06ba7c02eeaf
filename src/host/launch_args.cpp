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

std::string windowTitle(const std::optional<std::string>& profile) {
  if (!profile) return "Pairloom";
  return "Pairloom \u00B7 " + *profile;
}

}  // namespace pairloom
