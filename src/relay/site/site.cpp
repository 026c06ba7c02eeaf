#include "site/site.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "ascii.h"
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

// Files up to this size get a content hash as their validator; a page and its scripts are far
// smaller. Larger files (downloads) go without one rather than be read whole while answering.
constexpr uintmax_t kMaxHashedBytes = 1024 * 1024;
// Validators kept at most; past it the table starts again (only files that exist are ever in it).
constexpr size_t kMaxValidators = 4096;

// A qvalue in thousandths: "0", "0.5", "1", "1.000"; -1 for anything else.
int parseQuality(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text[0] != '0' && text[0] != '1')) return -1;
  int value = (text[0] - '0') * 1000;
  if (text.size() == 1) return value;
  if (text[1] != '.') return -1;
  int scale = 100;
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9' || (value == 1000 && c != '0')) return -1;
    value += (c - '0') * scale;
    scale /= 10;
  }
  return value;
}

// The SHA-256 of a file, read in pieces, as a quoted entity tag of its first 16 bytes.
std::string hashTag(const fs::path& path, uintmax_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return "";
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  std::array<char, 16 * 1024> buffer;
  uintmax_t total = 0;
  while (ok && in) {
    in.read(buffer.data(), buffer.size());
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    total += static_cast<uintmax_t>(got);
    ok = total <= size && EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(got)) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && total == size && EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length >= 16;
  EVP_MD_CTX_free(ctx);
  if (!ok) return "";
  std::string tag = "\"";
  for (unsigned int i = 0; i < 16; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    tag += hex;
  }
  return tag + "\"";
}

}  // namespace

std::string chooseEncoding(std::string_view acceptEncoding, bool haveBrotli, bool haveGzip) {
  if (acceptEncoding.size() > kMaxAcceptEncoding) return "";
  // Thousandths; -1 while a coding is not named. A coding named twice keeps its lower quality.
  int brotli = -1, gzip = -1, identity = -1, any = -1;
  auto note = [](int& slot, int quality) { slot = slot < 0 ? quality : std::min(slot, quality); };
  size_t pos = 0;
  while (pos <= acceptEncoding.size()) {
    size_t end = acceptEncoding.find(',', pos);
    if (end == std::string_view::npos) end = acceptEncoding.size();
    std::string_view element = acceptEncoding.substr(pos, end - pos);
    pos = end + 1;
    size_t semicolon = element.find(';');
    std::string coding = lowerAscii(trim(element.substr(0, semicolon)));
    if (coding.empty()) continue;
    int quality = 1000;
    while (semicolon != std::string_view::npos) {
      size_t next = element.find(';', semicolon + 1);
      std::string parameter = lowerAscii(trim(element.substr(
          semicolon + 1, next == std::string_view::npos ? next : next - semicolon - 1)));
      if (parameter.starts_with("q=")) {
        // A quality that cannot be read refuses the coding rather than guess.
        quality = std::max(parseQuality(trim(parameter.substr(2))), 0);
      }
      semicolon = next;
    }
    if (coding == "br") note(brotli, quality);
    if (coding == "gzip" || coding == "x-gzip") note(gzip, quality);
    if (coding == "identity") note(identity, quality);
    if (coding == "*") note(any, quality);
  }
  auto acceptance = [any](int named) { return named >= 0 ? named : std::max(any, 0); };
  // The file as it is stays acceptable unless refused by name or by "*;q=0"; unnamed, it loses
  // every tie.
  int best = identity >= 0 ? identity : any >= 0 ? any : 1;
  std::string chosen;
  if (haveGzip && acceptance(gzip) > 0 && acceptance(gzip) >= best) {
    best = acceptance(gzip);
    chosen = "gzip";
  }
  if (haveBrotli && acceptance(brotli) > 0 && acceptance(brotli) >= best) chosen = "br";
  return chosen;
}

bool noneMatchHits(std::string_view ifNoneMatch, std::string_view etag) {
  if (ifNoneMatch.size() > kMaxIfNoneMatch) return false;
  if (trim(ifNoneMatch) == "*") return true;
  if (etag.empty()) return false;
  size_t pos = 0;
  while (pos < ifNoneMatch.size()) {
    char c = ifNoneMatch[pos];
    if (c == ' ' || c == '\t' || c == ',') {
      ++pos;
      continue;
    }
    // The weak comparison applies here: W/"x" names the same bytes as "x".
    if (ifNoneMatch.substr(pos, 2) == "W/") pos += 2;
    if (pos >= ifNoneMatch.size() || ifNoneMatch[pos] != '"') return false;
    size_t close = ifNoneMatch.find('"', pos + 1);
    if (close == std::string_view::npos) return false;
    if (ifNoneMatch.substr(pos, close - pos + 1) == etag) return true;
    pos = close + 1;
  }
  return false;
}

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

Site::File Site::get(std::string_view target, std::string_view acceptEncoding) const {
  std::string relative = sitePath(target);
  if (relative.empty() || ignored(relative)) return {};
  constexpr std::string_view downloads = "download/";
  if (relative.starts_with(downloads)) {
    std::error_code ec;
    // The folder itself may be a link the operator set up (to a writable place, say); what is
    // served must then lie inside wherever it leads.
    fs::path folder = fs::canonical(root_.parent_path() / "download", ec);
    if (!ec && fs::is_directory(folder, ec)) {
      return serve(folder, relative.substr(downloads.size()), {});
    }
  }
  return serve(root_, relative, acceptEncoding);
}

fs::path Site::inside(const fs::path& base, const fs::path& candidate) const {
  std::error_code ec;
  // Resolving symlinks first means a link that leads out of `base` is caught by the prefix test.
  fs::path full = fs::canonical(candidate, ec);
  if (ec || !fs::is_regular_file(full, ec)) return {};
  auto [baseEnd, fullIt] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  if (baseEnd != base.end() || fullIt == full.end()) return {};
  if (ignored(fs::relative(full, base, ec))) return {};
  return full;
}

Site::File Site::serve(const fs::path& base, const std::string& relative,
                       std::string_view acceptEncoding) const {
  File out;
  fs::path full = inside(base, base / relative);
  if (full.empty()) return out;
  bool siteFolder = base == root_;
  fs::path requested = base / relative;
  std::string extension = requested.extension().string();
  std::error_code ec;
  // A compressed form is reached through its file only: under its own name it would go out as
  // an opaque download, without the headers that say what it holds.
  if (siteFolder && (extension == ".br" || extension == ".gz") &&
      fs::is_regular_file(fs::path(requested).replace_extension(), ec)) {
    return out;
  }
  fs::path chosen = full;
  if (siteFolder) {
    // A form older than its file was made from an earlier version of it (the file was replaced
    // after the build): the file goes out as it is rather than old bytes.
    fs::file_time_type modified = fs::last_write_time(full, ec);
    auto current = [&](fs::path form) {
      std::error_code formError;
      if (!form.empty() && (ec || fs::last_write_time(form, formError) < modified || formError)) {
        return fs::path();
      }
      return form;
    };
    fs::path brotli = current(inside(base, fs::path(full) += ".br"));
    fs::path gzip = current(inside(base, fs::path(full) += ".gz"));
    out.negotiable = !brotli.empty() || !gzip.empty();
    out.encoding = chooseEncoding(acceptEncoding, !brotli.empty(), !gzip.empty());
    if (out.encoding == "br") chosen = std::move(brotli);
    if (out.encoding == "gzip") chosen = std::move(gzip);
  }
  uintmax_t size = fs::file_size(chosen, ec);
  if (ec) return {};
  out.status = 200;
  out.contentType = contentTypeFor(full.filename().string());
  out.etag = etagFor(chosen, size);
  out.path = std::move(chosen);
  out.size = size;
  return out;
}

std::string Site::etagFor(const fs::path& path, uintmax_t size) const {
  if (size > kMaxHashedBytes) return "";
  std::error_code ec;
  fs::file_time_type modified = fs::last_write_time(path, ec);
  if (ec) return "";
  std::string key = path.string();
  // Hashing under the lock: requests for a file not hashed yet wait for the one hash rather than
  // each making their own.
  std::lock_guard lock(validatorsMutex_);
  auto found = validators_.find(key);
  if (found != validators_.end() && found->second.modified == modified &&
      found->second.size == size) {
    return found->second.etag;
  }
  std::string etag = hashTag(path, size);
  if (etag.empty()) return "";
  if (validators_.size() >= kMaxValidators) validators_.clear();
  validators_[key] = {modified, size, etag};
  return etag;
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
