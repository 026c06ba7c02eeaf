#pragma once

// The native folder chooser behind the `pick_folders` bridge command.

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace pairloom {

// Shows the native folder chooser (folder mode, several folders at once, no title, no starting
// folder, no filters) over `parent` and returns at once. When the chooser closes, `done` receives
// the chosen folders' paths in the chooser's order (see chooserItemsToPaths), or an empty list
// when the user cancelled. `done` runs once, on the main thread.
//
// Call on the GTK main thread only; `parent` may be null.
void pickFolders(GtkWindow* parent, std::function<void(std::vector<std::string>)> done);

}  // namespace pairloom
