#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "bridge.h"

namespace pairloom {

// The commands open to the page: `launch_args`, which reads `args` (the raw process arguments,
// program path included) on every call, on the main thread; `agent_run`, `scan_project` and
// `verify_signatures` on worker threads; `pick_folders`, whose chooser is parented to `window`
// and answers from the main loop when it closes.
CommandTable hostCommands(std::vector<std::string> args, GtkWindow* window);

}  // namespace pairloom
