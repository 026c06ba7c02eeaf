#include "site.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace pairloom {
namespace {

// What the relay would send of a found file, which it reads only when it sends it.
std::string contents(const Site::File& file) {
  if (file.status != 200) return "";
  std::ifstream in(file.path, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  EXPECT_EQ(body.str().size(), file.size);
  return body.str();
}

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

namespace fs = std::filesystem;

class SiteFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pairloom-site-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "site");
    write("site/index.html", "home");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((dir_ / relative).parent_path());
    std::ofstream(dir_ / relative, std::ios::binary) << text;
  }

  fs::path dir_;
};

TEST_F(SiteFolderTest, ServesTheDownloadFolderBesideTheSiteAndNothingPastIt) {
  write("site/download/old.deb", "from the site");
  write("download/pairloom_0.1.0_amd64.deb", "package");
  write("download/._pairloom.deb", "resource fork");
  write("site/.assetsignore", "._*\n");
  write("secret.txt", "outside");
  write("elsewhere/other.deb", "elsewhere");
  fs::create_directories(dir_ / "download/sub");
  fs::create_symlink(dir_ / "secret.txt", dir_ / "download/link.txt");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "download/away");
  ASSERT_EQ(mkfifo((dir_ / "download/pipe.deb").c_str(), 0600), 0);

  Site site(dir_ / "site");
  Site::File file = site.get("/download/pairloom_0.1.0_amd64.deb");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(contents(file), "package");
  EXPECT_EQ(file.contentType, "application/vnd.debian.binary-package");
  EXPECT_EQ(contents(site.get("/download/pairloom_0.1.0_amd64.deb?v=2")), "package");
  EXPECT_EQ(contents(site.get("/")), "home");
  for (const char* target : {
           "/download/old.deb",          // the folder beside the site replaces the site's own
           "/download/._pairloom.deb",   // the ignore list holds here too
           "/download/link.txt",         // a link that leads out of the folder
           "/download/away/other.deb",   // a linked folder outside it
           "/download/pipe.deb",         // not a regular file
           "/download/sub",              // a folder
           "/download/",                 //
           "/download/../secret.txt",    //
           "/download/%2e%2e/secret.txt",
           "/download/missing.deb",
       }) {
    EXPECT_EQ(site.get(target).status, 404) << target;
  }
}

TEST_F(SiteFolderTest, FollowsALinkedDownloadFolderAndFallsBackToTheSitesOwn) {
  write("site/download/in-site.deb", "in site");
  {
    Site site(dir_ / "site");
    EXPECT_EQ(contents(site.get("/download/in-site.deb")), "in site");
  }
  // A package ships the folder as a link into the service's writable state.
  write("state/download/pairloom.deb", "package");
  write("state/private.txt", "state");
  fs::create_symlink(dir_ / "state/download", dir_ / "download");
  Site site(dir_ / "site");
  EXPECT_EQ(contents(site.get("/download/pairloom.deb")), "package");
  EXPECT_EQ(site.get("/download/in-site.deb").status, 404);
  EXPECT_EQ(site.get("/download/../private.txt").status, 404);
  fs::create_symlink(dir_ / "state/private.txt", dir_ / "state/download/private.txt");
  EXPECT_EQ(site.get("/download/private.txt").status, 404);
}

}  // namespace
}  // namespace pairloom
