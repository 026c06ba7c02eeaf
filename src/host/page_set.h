#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pairloom {

// One file of the built site as compiled into the program.
struct EmbeddedFile {
  std::string_view path;                    // root-relative, e.g. "/app.html"
  std::size_t size;                         // length once inflated
  std::span<const unsigned char> deflated;  // zlib stream
};

// The page set compiled into the program, sorted by path in byte order. Generated at build time
// from the built site.
std::span<const EmbeddedFile> embeddedPages();

// The application's 32 × 32 icon (PNG), generated at build time from the site's icon.
std::span<const unsigned char> windowIconPng();

// The application's 128 × 128 icon (PNG), from the same source, for where 32 pixels look blurred.
std::span<const unsigned char> appIconPng();

// The policy every page of the set is shown under. The bridge reaches the host through WebKit's
// script message handlers, not through a transport origin, so the policy names none.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' https: http://localhost:* http://127.0.0.1:* ws: "
    "wss:; img-src 'self' data:; style-src 'self'; script-src 'self'";

// Where the window's page lives. The scheme is the host's own; the view loads nothing else.
inline constexpr std::string_view kAppPageUri = "pairloom://app/app.html";

// True for addresses inside the page set (scheme "pairloom", host "app").
bool isPageSetAddress(std::string_view uri);

// The inflated bytes of the file at a decoded root-relative path; nothing when `files` (sorted
// by path) has no such file or its stream is damaged.
std::optional<std::string> inflatePage(std::span<const EmbeddedFile> files, std::string_view path);

struct PageResponse {
  int status;  // 200, or 404 for a path outside the set
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The response to a request for `encodedPath` (the percent-encoded path of a page-set address).
// Every response, the 404 included, carries the security policy and an explicit Content-Type.
PageResponse pageResponse(std::span<const EmbeddedFile> files, std::string_view encodedPath);

}  // namespace pairloom
