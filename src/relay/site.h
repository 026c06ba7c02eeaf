// The static site that the relay serves beside the WebSocket: the built page set, the response
// headers of its _headers file, its ignore list, and the operator's download folder. Nothing
// outside the site folder and that download folder is reachable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pairloom {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One block of a _headers file: a path pattern ("/*", "/app.html", "/assets/*") and its headers.
struct HeaderRule {
  std::string pattern;
  HeaderList headers;
};

// Parses a _headers file: a pattern on a line of its own, then indented "Name: value" lines.
std::vector<HeaderRule> parseHeadersFile(std::string_view text);

// True when `path` matches `pattern` ("*" matches any run of characters).
bool pathMatches(std::string_view pattern, std::string_view path);

// Parses a .assetsignore file: one name pattern per line.
std::vector<std::string> parseIgnoreFile(std::string_view text);

// Turns a request target into a path relative to the site root: strips the query, decodes
// percent escapes, maps "/", "/app" and "/admin" to their pages. Returns "" for a target that
// must not be served (dot segments, encoded slashes or backslashes, NUL, bad escapes).
std::string sitePath(std::string_view target);

// Read-only view of a site folder. Thread-safe after construction.
class Site {
 public:
  // Found, not read: a file is sent in chunks as the client takes them, so that a package of
  // hundreds of megabytes never sits in memory whole.
  struct File {
    int status = 404;  // 200 or 404
    std::string contentType;
    std::filesystem::path path;  // resolved, inside the site or the download folder
    uintmax_t size = 0;
  };

  // Reads _headers and .assetsignore from `root` (both optional).
  explicit Site(std::filesystem::path root);

  // The file for a GET of `target`, or status 404. "download/…" comes from the folder `download`
  // beside the site folder when the operator put one there: a rebuilt or upgraded site replaces
  // its own folder, never that one. Without it the site's own download/ answers.
  File get(std::string_view target) const;

  // The _headers headers that apply to `path` (a request path, without query).
  HeaderList headersFor(std::string_view path) const;

 private:
  bool ignored(const std::filesystem::path& relative) const;
  File serve(const std::filesystem::path& base, const std::string& relative) const;

  std::filesystem::path root_;
  std::vector<HeaderRule> rules_;
  std::vector<std::string> ignore_;
};

}  // namespace pairloom
