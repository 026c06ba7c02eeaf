#pragma once

#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "bridge.h"

namespace pairloom {

// The commands open to the page: `launch_args` reading `args` (the raw process arguments, the
// program path included) on every call, and, when built with the command library, `agent_run`,
// `scan_project` and `pick_folders` (the chooser is parented to `window`).
CommandTable hostCommands(std::vector<std::string> args, GtkWindow* window);

}  // namespace pairloom
