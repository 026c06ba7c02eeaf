#include "site.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "content_type.h"
#include "percent.h"

namespace pairloom {
namespace {

namespace fs = std::filesystem;

std::string trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

bool globMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::vector<HeaderRule> parseHeadersFile(std::string_view text) {
  std::vector<HeaderRule> rules;
  for (std::string_view line : lines(text)) {
    std::string content = trim(line);
    if (content.empty() || content[0] == '#') continue;
    bool indented = line[0] == ' ' || line[0] == '\t';
    if (!indented) {
      rules.push_back({content, {}});
      continue;
    }
    size_t colon = content.find(':');
    if (rules.empty() || colon == std::string::npos || colon == 0) continue;
    rules.back().headers.emplace_back(trim(content.substr(0, colon)),
                                      trim(content.substr(colon + 1)));
  }
  return rules;
}

bool pathMatches(std::string_view pattern, std::string_view path) {
  return globMatch(pattern, path);
}

std::vector<std::string> parseIgnoreFile(std::string_view text) {
  std::vector<std::string> patterns;
  for (std::string_view line : lines(text)) {
    std::string name = trim(line);
    if (!name.empty() && name[0] != '#') patterns.push_back(name);
  }
  return patterns;
}

std::string sitePath(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target[0] != '/') return "";
  if (target.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return "";
  // An encoded separator would let a name smuggle a path past the segment checks.
  std::optional<std::string> unescaped = percentDecodeStrict(target, std::string_view("/\\\0", 3));
  if (!unescaped) return "";
  const std::string& decoded = *unescaped;
  if (decoded == "/") return "index.html";
  if (decoded == "/app") return "app.html";
  if (decoded == "/admin") return "admin.html";
  std::string relative;
  size_t pos = 1;
  while (pos <= decoded.size()) {
    size_t end = decoded.find('/', pos);
    if (end == std::string::npos) end = decoded.size();
    std::string_view segment(decoded.data() + pos, end - pos);
    if (segment == "." || segment == "..") return "";
    if (segment.empty()) {
      if (end != decoded.size()) return "";
    } else {
      if (!relative.empty()) relative += '/';
      relative += segment;
    }
    pos = end + 1;
  }
  return relative;
}

Site::Site(fs::path root) : root_(std::move(root)) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root_, ec);
  if (!ec) root_ = canonical;
  rules_ = parseHeadersFile(readFile(root_ / "_headers"));
  ignore_ = parseIgnoreFile(readFile(root_ / ".assetsignore"));
}

bool Site::ignored(const fs::path& relative) const {
  for (const auto& part : relative) {
    std::string name = part.string();
    // The two deployment files configure the site; they are not part of it.
    if (name == "_headers" || name == ".assetsignore") return true;
    for (const auto& pattern : ignore_) {
      if (globMatch(pattern, name)) return true;
    }
  }
  return false;
}

Site::File Site::get(std::string_view target) const {
  std::string relative = sitePath(target);
  if (relative.empty() || ignored(relative)) return {};
  constexpr std::string_view downloads = "download/";
  if (relative.starts_with(downloads)) {
    std::error_code ec;
    // The folder itself may be a link the operator set up (to a writable place, say); what is
    // served must then lie inside wherever it leads.
    fs::path folder = fs::canonical(root_.parent_path() / "download", ec);
    if (!ec && fs::is_directory(folder, ec)) {
      return serve(folder, relative.substr(downloads.size()));
    }
  }
  return serve(root_, relative);
}

Site::File Site::serve(const fs::path& base, const std::string& relative) const {
  File out;
  std::error_code ec;
  // Resolving symlinks first means a link that leads out of `base` is caught by the prefix test.
  fs::path full = fs::canonical(base / relative, ec);
  if (ec || !fs::is_regular_file(full, ec)) return out;
  auto [baseEnd, fullIt] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  if (baseEnd != base.end() || fullIt == full.end()) return out;
  if (ignored(fs::relative(full, base, ec))) return out;
  uintmax_t size = fs::file_size(full, ec);
  if (ec) return out;
  out.status = 200;
  out.contentType = contentTypeFor(full.filename().string());
  out.path = std::move(full);
  out.size = size;
  return out;
}

HeaderList Site::headersFor(std::string_view path) const {
  HeaderList out;
  for (const auto& rule : rules_) {
    if (pathMatches(rule.pattern, path)) {
      out.insert(out.end(), rule.headers.begin(), rule.headers.end());
    }
  }
  return out;
}

}  // namespace pairloom
