#include "page_set.h"

#include <zlib.h>

#include <algorithm>

#include "content_type.h"
#include "percent.h"

namespace pairloom {

bool isPageSetAddress(std::string_view uri) { return uri.starts_with("pairloom://app/"); }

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

PageResponse pageResponse(std::span<const EmbeddedFile> files, std::string_view encodedPath) {
  const std::optional<std::string> path = percentDecodeStrict(encodedPath);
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
