#include "site.h"

#include <gtest/gtest.h>

namespace pairloom {
namespace {

TEST(SiteTest, MapsTargetsToFilesAndRefusesEscapes) {
  struct Case {
    const char* target;
    const char* path;
  } cases[] = {
      {"/", "index.html"},
      {"/app", "app.html"},
      {"/app?p=work#x", "app.html"},
      {"/admin", "admin.html"},
      {"/app.js", "app.js"},
      {"/download/Pairloom-mac.zip", "download/Pairloom-mac.zip"},
      {"/%E6%AF%94.txt", "比.txt"},
      {"/a%20b.txt", "a b.txt"},
      {"/../etc/passwd", ""},
      {"/a/../../b", ""},
      {"/./app.js", ""},
      {"/%2e%2e/x", ""},
      {"/a%2Fb", ""},
      {"/a%5cb", ""},
      {"/a\\b", ""},
      {"/a%00b", ""},
      {"/%zz", ""},
      {"/%4", ""},
      {"/a//b", ""},
      {"relative", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sitePath(c.target), c.path) << c.target;
}

TEST(SiteTest, ParsesTheHeadersFile) {
  auto rules = parseHeadersFile(
      "/*\n  Content-Security-Policy: default-src 'self'; img-src 'self' data:\n"
      "  X-Content-Type-Options: nosniff\n\n# comment\n/app.html\n  Cache-Control: no-cache\n");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].pattern, "/*");
  ASSERT_EQ(rules[0].headers.size(), 2u);
  EXPECT_EQ(rules[0].headers[0].second, "default-src 'self'; img-src 'self' data:");
  EXPECT_EQ(rules[1].headers.at(0).first, "Cache-Control");
  EXPECT_TRUE(pathMatches("/*", "/"));
  EXPECT_TRUE(pathMatches("/*", "/api/status"));
  EXPECT_TRUE(pathMatches("/app.html", "/app.html"));
  EXPECT_FALSE(pathMatches("/app.html", "/app.htm"));
  EXPECT_EQ(parseIgnoreFile("._*\n.DS_Store\n\n"), (std::vector<std::string>{"._*", ".DS_Store"}));
}

}  // namespace
}  // namespace pairloom
