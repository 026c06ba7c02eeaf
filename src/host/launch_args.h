#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pairloom {

// The value after the first argument equal to `name` byte for byte, program path included in
// `args`; nothing when `name` is absent or the last argument. The value is copied as given: it may
// be empty, start with "-" or even be another option's name. Arguments are raw bytes, so one that
// is not UTF-8 simply never equals an option name.
std::optional<std::string> argValue(std::span<const std::string> args, std::string_view name);

// The `LaunchArgs` record: {"profile": …, "relay": …} in that order, each the option's value or
// null. Bytes that are not UTF-8 in a value become U+FFFD, since the page only takes JSON text.
nlohmann::ordered_json launchArgs(std::span<const std::string> args);

// What the command line asks for besides a window. Like the other options, each is found by
// itself anywhere among the arguments; help wins over the version.
enum class InfoRequest { kNone, kHelp, kVersion };

// kHelp for "--help" or "-h", else kVersion for "--version", else kNone.
InfoRequest infoRequest(std::span<const std::string> args);

// The usage: every option the host takes, and what it does.
std::string usageText();

// "pairloom VERSION".
std::string versionText();

// "Pairloom", or "Pairloom · {profile}" with the raw value whenever `--profile` has one (the
// empty text included).
std::string windowTitle(const std::optional<std::string>& profile);

}  // namespace pairloom
