#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pairloom {

using Json = nlohmann::ordered_json;

// One command's outcome: `value` is the answer when `ok`, else the failure text that the page
// receives as the rejection of its call.
struct BridgeResult {
  bool ok;
  Json value;
};

// Hands a command's outcome to the page. Call it exactly once, on the main thread.
using Respond = std::function<void(BridgeResult)>;

// The JSON types that command arguments may be declared with.
enum class ArgType { kString, kArray };

struct Parameter {
  std::string name;
  ArgType type;
};

struct Command {
  std::vector<Parameter> args;
  // Runs on the main thread with arguments that already match `args`; long work must move off
  // the main thread and respond from there (see worker.h).
  std::function<void(const Json& args, Respond respond)> run;
};

// A command checked against the table, ready to run.
struct ResolvedCall {
  const Command* command;
  Json args;
};

// The page's commands by name. Requests are checked here, so no command code runs for an unknown
// name, a missing argument or an argument of the wrong type. Not thread-safe; used from the main
// thread only.
class CommandTable {
 public:
  CommandTable() = default;
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;
  CommandTable(CommandTable&&) = default;
  CommandTable& operator=(CommandTable&&) = default;

  void add(std::string name, Command command);

  // Checks a request, the JSON text {"cmd": name, "args": {…}} written by the page's bridge
  // object ("args" may be absent or null). Answers the call, or the bridge's error text.
  std::variant<ResolvedCall, std::string> resolve(std::string_view request) const;

  // Resolves the request and runs the command, or responds at once with the bridge's error.
  void dispatch(std::string_view request, Respond respond) const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace pairloom
