// The Content-Type of a site file, by its extension. One table for the desktop host, which
// serves the site from its own scheme, and the relay, which serves it over HTTP, so the two
// never disagree about a file (a module script served as octet-stream does not run).
#pragma once

#include <string_view>

namespace pairloom {

// The type for the file name or path `name` (only its last segment's extension counts, in any
// case); "application/octet-stream" for an unknown extension or none.
std::string_view contentTypeFor(std::string_view name);

}  // namespace pairloom
