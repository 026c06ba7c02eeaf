// site/: the static site served beside the WebSocket. Uses no other folder of the relay; only
// src/common.
//
// The static site that the relay serves beside the WebSocket: the built page set, the response
// headers of its _headers file, its ignore list, and the operator's download folder. Nothing
// outside the site folder and that download folder is reachable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Longest Accept-Encoding and If-None-Match values that are read; a longer one counts as absent
// (the file as it is, sent whole). Real clients send a few dozen bytes.
inline constexpr size_t kMaxAcceptEncoding = 256;
inline constexpr size_t kMaxIfNoneMatch = 2048;

// The content coding to send for an Accept-Encoding value, among the forms the file has: "br",
// "gzip", or "" for the file as it is. Quality values count; at equal quality Brotli comes first,
// then gzip, then the file as it is. A client that refuses every form gets the file as it is.
std::string chooseEncoding(std::string_view acceptEncoding, bool haveBrotli, bool haveGzip);

// True when an If-None-Match value ("*", or a list of entity tags, weak ones included) names
// `etag`, a quoted strong tag.
bool noneMatchHits(std::string_view ifNoneMatch, std::string_view etag);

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
    // "br" or "gzip" when `path` is a form of the file compressed at build time; "" otherwise.
    std::string encoding;
    // True when the file has compressed forms, so that the answer depends on Accept-Encoding.
    bool negotiable = false;
    // A strong validator of the bytes at `path` (a quoted content hash), or "" for a file too
    // large to hash while answering.
    std::string etag;
  };

  // Reads _headers and .assetsignore from `root` (both optional).
  explicit Site(std::filesystem::path root);

  // The file for a GET of `target`, or status 404. "download/…" comes from the folder `download`
  // beside the site folder when the operator put one there: a rebuilt or upgraded site replaces
  // its own folder, never that one. Without it the site's own download/ answers.
  // A text file of the site folder that has "NAME.br" or "NAME.gz" beside it is sent in the form
  // `acceptEncoding` chooses; those forms are not served under their own names.
  File get(std::string_view target, std::string_view acceptEncoding = {}) const;

  // The _headers headers that apply to `path` (a request path, without query).
  HeaderList headersFor(std::string_view path) const;

 private:
  bool ignored(const std::filesystem::path& relative) const;
  File serve(const std::filesystem::path& base, const std::string& relative,
             std::string_view acceptEncoding) const;
  std::filesystem::path inside(const std::filesystem::path& base,
                               const std::filesystem::path& candidate) const;
  std::string etagFor(const std::filesystem::path& path, uintmax_t size) const;

  struct Validator {
    std::filesystem::file_time_type modified;
    uintmax_t size = 0;
    std::string etag;
  };

  std::filesystem::path root_;
  std::vector<HeaderRule> rules_;
  std::vector<std::string> ignore_;
  // Content hashes by file, made on first request and again when a file's time or size changes.
  mutable std::mutex validatorsMutex_;
  mutable std::unordered_map<std::string, Validator> validators_;
};

}  // namespace pairloom
