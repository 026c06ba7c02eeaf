#include "page_set.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace pairloom {
namespace {

std::string deflated(const std::string& bytes) {
  uLongf length = compressBound(bytes.size());
  std::string out(length, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &length,
           reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  out.resize(length);
  return out;
}

std::span<const unsigned char> asBytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string header(const PageResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "(absent)";
}

// A small page set, sorted by path like the generated one.
class PageSetTest : public ::testing::Test {
 protected:
  const std::string html = "<!doctype html><p>\xE4\xBD\xA0\xE5\xA5\xBD</p>";
  const std::string script = "console.log(1)";
  const std::string css = "body{}";
  const std::string htmlZ = deflated(html);
  const std::string scriptZ = deflated(script);
  const std::string cssZ = deflated(css);
  const std::string broken = "not a zlib stream";
  const std::vector<EmbeddedFile> files = {
      {"/a b.js", script.size(), asBytes(scriptZ)},
      {"/app.html", html.size(), asBytes(htmlZ)},
      {"/broken.txt", 40, asBytes(broken)},
      {"/dir/style.css", css.size(), asBytes(cssZ)},
  };
};

TEST_F(PageSetTest, FindsFilesByTheirDecodedPath) {
  EXPECT_EQ(inflatePage(files, "/app.html"), html);
  EXPECT_EQ(inflatePage(files, "/dir/style.css"), css);
  EXPECT_EQ(inflatePage(files, "/a b.js"), script);
  for (const char* missing : {"/app", "/app.html/", "app.html", "/", "", "/dir", "/zzz"}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(inflatePage(files, missing), std::nullopt);
  }
  EXPECT_EQ(inflatePage(files, "/broken.txt"), std::nullopt);
}

TEST_F(PageSetTest, EveryResponseCarriesThePolicyAndAContentType) {
  const PageResponse page = pageResponse(files, "/app.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, html);
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(page, "Content-Security-Policy"),
            "default-src 'self'; connect-src 'self' https: http://localhost:* "
            "http://127.0.0.1:* ws: wss:; img-src 'self' data:; style-src 'self'; "
            "script-src 'self'");

  const PageResponse encoded = pageResponse(files, "/a%20b.js");
  EXPECT_EQ(encoded.status, 200);
  EXPECT_EQ(encoded.body, script);
  EXPECT_EQ(header(encoded, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(header(pageResponse(files, "/dir/style.css"), "Content-Type"),
            "text/css; charset=utf-8");

  for (const char* unknown : {"/nothing.html", "/a%2", "/app.html%", "/broken.txt"}) {
    SCOPED_TRACE(unknown);
    const PageResponse missing = pageResponse(files, unknown);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(header(missing, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(missing, "Content-Security-Policy"), kContentSecurityPolicy);
  }
}

TEST(PageSetAddress, AcceptsOnlyTheAppHostOfTheScheme) {
  EXPECT_TRUE(isPageSetAddress("pairloom://app/app.html"));
  EXPECT_TRUE(isPageSetAddress("pairloom://app/app.html?p=work#add=npub1x"));
  for (const char* other :
       {"pairloom://app", "pairloom://app.evil/app.html", "pairloom://other/app.html",
        "https://app/app.html", "about:blank", "file:///etc/passwd", "pairloom:app/app.html"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(isPageSetAddress(other));
  }
}

// The compiled-in set is the built site, file for file and byte for byte, less the compressed
// forms made for the relay.
TEST(EmbeddedPages, HoldTheWholeBuiltSite) {
  namespace fs = std::filesystem;
  const fs::path site = PAIRLOOM_SITE_DIR;
  std::map<std::string, std::string> onDisk;
  for (const auto& entry : fs::recursive_directory_iterator(site)) {
    if (!entry.is_regular_file()) continue;
    // The relay's compressed forms of a file stay out of the program.
    std::string extension = entry.path().extension().string();
    if ((extension == ".br" || extension == ".gz") &&
        fs::exists(fs::path(entry.path()).replace_extension())) {
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    std::string path = "/";  // appended rather than "/" + …, which trips GCC 12's -Wrestrict
    path += entry.path().lexically_relative(site).generic_string();
    onDisk[path] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  const auto pages = embeddedPages();
  ASSERT_EQ(pages.size(), onDisk.size());
  EXPECT_TRUE(std::is_sorted(pages.begin(), pages.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
  ASSERT_TRUE(onDisk.contains("/app.html"));
  for (const auto& [path, bytes] : onDisk) {
    SCOPED_TRACE(path);
    const std::optional<std::string> embedded = inflatePage(pages, path);
    ASSERT_TRUE(embedded.has_value());
    EXPECT_TRUE(*embedded == bytes) << "embedded copy differs from the built site";
  }
}

TEST(EmbeddedPages, CarryTheIconsAtTheirSizes) {
  const struct {
    const char* name;
    std::span<const unsigned char> png;
    int size;
  } icons[] = {{"window", windowIconPng(), 32}, {"application", appIconPng(), 128}};
  for (const auto& icon : icons) {
    SCOPED_TRACE(icon.name);
    const auto png = icon.png;
    ASSERT_GT(png.size(), 24u);
    const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(png.begin(), png.begin() + 8, signature));
    const auto dimension = [&](std::size_t at) {
      return png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    };
    EXPECT_EQ(dimension(16), icon.size);
    EXPECT_EQ(dimension(20), icon.size);
  }
}

}  // namespace
}  // namespace pairloom
