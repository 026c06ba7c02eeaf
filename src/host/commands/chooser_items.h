#pragma once

// Turning what the native folder chooser hands back into the paths `pick_folders` answers.

#include <string>
#include <vector>

namespace pairloom {

// Keeps the chooser's items in order as UTF-8 paths (invalid bytes replaced): an absolute path is
// taken as it is; a file: address with an empty host or "localhost" becomes the path it names,
// percent-decoded; any other item (another host, another scheme, a relative name) is left out.
// Duplicates stay. Pure.
std::vector<std::string> chooserItemsToPaths(const std::vector<std::string>& items);

}  // namespace pairloom
