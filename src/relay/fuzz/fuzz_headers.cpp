// Any bytes as the site's _headers file and as request targets: the rules parse, patterns match
// without blowing up, and no target maps to a path that leaves the site folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "content_type.h"
#include "site/site.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pairloom;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rules = parseHeadersFile(text);
  // The first line doubles as a request path and as a target.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() <= 512) {
    for (const HeaderRule& rule : rules) {
      if (rule.pattern.size() <= 512) pathMatches(rule.pattern, line);
    }
    std::string path = sitePath(line);
    if (!path.empty()) {
      if (path.front() == '/' || path.find('\0') != std::string::npos ||
          path.find('\\') != std::string::npos) {
        std::abort();
      }
      size_t start = 0;
      for (;;) {
        size_t end = path.find('/', start);
        std::string_view segment =
            std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
        if (segment == ".." || segment == ".") std::abort();
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    contentTypeFor(line);
  }
  parseIgnoreFile(text);
  return 0;
}
