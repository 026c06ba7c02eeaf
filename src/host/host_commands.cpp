#include "host_commands.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "commands/agent_runner.h"
#include "commands/folder_picker.h"
#include "commands/project_scanner.h"
#include "launch_args.h"
#include "signature_check.h"
#include "worker.h"

namespace pairloom {
namespace {

BridgeResult fromCommand(CommandResult result) { return {result.ok, std::move(result.text)}; }

// A command that was not found fails with a record the page's bridge object turns into an error
// carrying `code`, `command` and `detail` besides its message, so the page can offer what helps
// without reading the text.
BridgeResult fromAgent(AgentOutcome outcome) {
  if (!outcome.missing) return {outcome.ok, std::move(outcome.text)};
  return {false, Json{{"message", std::move(outcome.text)},
                      {"code", "agent_not_found"},
                      {"command", std::move(outcome.missing->command)},
                      {"detail", std::move(outcome.missing->detail)}}};
}

std::string stringArg(const Json& args, const char* name) {
  return args.at(name).get<std::string>();
}

}  // namespace

CommandTable hostCommands(std::vector<std::string> args, GtkWindow* window) {
  CommandTable table;
  table.add("launch_args", {{}, [args = std::move(args)](const Json&, Respond respond) {
                              respond({true, launchArgs(args)});
                            }});
  table.add("agent_run", {{{"cmd", ArgType::kString}, {"prompt", ArgType::kString}},
                          [](const Json& args, Respond respond) {
                            runOnWorker(
                                [cmd = stringArg(args, "cmd"), prompt = stringArg(args, "prompt")] {
                                  return fromAgent(runAgent(cmd, prompt));
                                },
                                std::move(respond));
                          }});
  table.add("scan_project",
            {{{"path", ArgType::kString}}, [](const Json& args, Respond respond) {
               runOnWorker(
                   [path = stringArg(args, "path")] { return fromCommand(scanProject(path)); },
                   std::move(respond));
             }});
  // PAIRLOOM_NATIVE_CHECKS=0 leaves the command out, as a host without it: the page then checks
  // in its workers (for comparing the two, and for testing that fallback).
  const char* native = std::getenv("PAIRLOOM_NATIVE_CHECKS");
  if (!native || std::string_view(native) != "0") {
    table.add("verify_signatures",
              {{{"items", ArgType::kArray}}, [](const Json& args, Respond respond) {
                 runOnWorker([items = args.at("items")] { return verifySignatures(items); },
                             std::move(respond));
               }});
  }
  table.add("pick_folders",
            {{}, [window](const Json&, Respond respond) {
               pickFolders(window, [respond = std::move(respond)](std::vector<std::string> paths) {
                 respond({true, Json(paths)});
               });
             }});
  return table;
}

}  // namespace pairloom
