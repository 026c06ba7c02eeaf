#include "page_set.h"

#include <zlib.h>

#include <algorithm>

namespace pairloom {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

bool isPageSetAddress(std::string_view uri) { return uri.starts_with("pairloom://app/"); }

std::optional<std::string> percentDecode(std::string_view encoded) {
  std::string decoded;
  decoded.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      decoded += encoded[i];
      continue;
    }
    if (i + 2 >= encoded.size()) return std::nullopt;
    const int high = hexDigit(encoded[i + 1]);
    const int low = hexDigit(encoded[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

std::optional<std::string> inflatePage(std::span<const EmbeddedFile> files, std::string_view path) {
  const auto found = std::lower_bound(
      files.begin(), files.end(), path,
      [](const EmbeddedFile& file, std::string_view wanted) { return file.path < wanted; });
  if (found == files.end() || found->path != path) return std::nullopt;

  std::string bytes(found->size, '\0');
  uLongf length = found->size;
  const int status = uncompress(reinterpret_cast<Bytef*>(bytes.data()), &length,
                                found->deflated.data(), found->deflated.size());
  if (status != Z_OK || length != found->size) return std::nullopt;
  return bytes;
}

std::string_view contentTypeFor(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [extension, type] : kTypes) {
    if (endsWith(path, extension)) return type;
  }
  return "application/octet-stream";
}

PageResponse pageResponse(std::span<const EmbeddedFile> files, std::string_view encodedPath) {
  const std::optional<std::string> path = percentDecode(encodedPath);
  std::optional<std::string> body;
  if (path) body = inflatePage(files, *path);

  PageResponse response;
  if (body) {
    response.status = 200;
    response.headers.emplace_back("Content-Type", contentTypeFor(*path));
    response.body = std::move(*body);
  } else {
    response.status = 404;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = "not found";
  }
  response.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
  return response;
}

}  // namespace pairloom
