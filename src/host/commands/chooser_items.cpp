#include "chooser_items.h"

#include <optional>
#include <string_view>

#include "percent.h"
#include "unicode_text.h"

namespace pairloom {
namespace {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The local path a file: address names, or nothing for another host or scheme.
std::optional<std::string> fileUriPath(std::string_view uri) {
  constexpr std::string_view kScheme = "file:";
  if (uri.size() < kScheme.size() || !equalsIgnoringAsciiCase(uri.substr(0, 5), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = uri.substr(kScheme.size());
  if (const std::size_t end = rest.find_first_of("?#"); end != std::string_view::npos) {
    rest = rest.substr(0, end);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !equalsIgnoringAsciiCase(host, "localhost")) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  return percentDecodeLenient(rest);
}

}  // namespace

std::vector<std::string> chooserItemsToPaths(const std::vector<std::string>& items) {
  std::vector<std::string> paths;
  for (const auto& item : items) {
    if (item.starts_with('/')) {
      paths.push_back(decodeUtf8Lossy(item));
    } else if (auto path = fileUriPath(item)) {
      paths.push_back(decodeUtf8Lossy(*path));
    }
  }
  return paths;
}

}  // namespace pairloom
