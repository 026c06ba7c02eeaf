#include "site/site.h"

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

TEST(SiteTest, ChoosesACodingByTheClientsQualities) {
  struct Case {
    std::string_view accept;
    bool brotli, gzip;
    const char* chosen;
  } cases[] = {
      {"gzip, deflate, br, zstd", true, true, "br"},
      {"gzip, deflate", true, true, "gzip"},
      {"x-gzip", false, true, "gzip"},
      {"GZIP;Q=1, Br", true, true, "br"},
      {"br", false, true, ""},  // no Brotli form of this file
      {"", true, true, ""},
      {"identity", true, true, ""},
      {"*", true, true, "br"},
      {"*", false, true, "gzip"},
      {"br;q=0, *", true, true, "gzip"},
      {"br;q=0, gzip;q=0", true, true, ""},
      {"*;q=0", true, true, ""},  // nothing acceptable: the file as it is
      {"gzip;q=1.0, br;q=0.5", true, true, "gzip"},
      {"br;q=0.001", true, true, "br"},
      {"identity;q=1, br;q=0.5", true, true, ""},
      {"identity;q=0.2, gzip;q=0.5", true, true, "gzip"},
      {"br;q=1.5, gzip", true, true, "gzip"},  // an unreadable quality refuses the coding
      {"br;q=abc", true, true, ""},
      {"br;q=0.5;level=3, gzip;q=0.4", true, true, "br"},
      {"br, br;q=0, gzip", true, true, "gzip"},
      {" , ,br", true, true, "br"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseEncoding(c.accept, c.brotli, c.gzip), c.chosen) << c.accept;
  }
  std::string padded = "br" + std::string(kMaxAcceptEncoding, ' ');
  EXPECT_EQ(chooseEncoding(padded.substr(0, kMaxAcceptEncoding), true, true), "br");
  EXPECT_EQ(chooseEncoding(padded, true, true), "");
}

TEST(SiteTest, MatchesIfNoneMatchAgainstAStrongTag) {
  struct Case {
    std::string_view header;
    bool hit;
  } cases[] = {
      {R"("abc")", true},
      {R"(W/"abc")", true},
      {R"("x", "abc")", true},
      {R"("x",W/"y" ,  "abc")", true},
      {"*", true},
      {" * ", true},
      {R"("abcd")", false},
      {R"("ab")", false},
      {"abc", false},
      {R"("x", abc)", false},
      {R"("abc)", false},
      {"", false},
      {R"(*, "abc")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(noneMatchHits(c.header, R"("abc")"), c.hit) << c.header;
  EXPECT_FALSE(noneMatchHits(R"("")", ""));
  std::string list;
  while (list.size() < kMaxIfNoneMatch - 8) list += R"("x", )";
  EXPECT_TRUE(noneMatchHits(list + R"("abc")", R"("abc")"));
  list += std::string(kMaxIfNoneMatch, ' ');
  EXPECT_FALSE(noneMatchHits(list + R"("abc")", R"("abc")"));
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

TEST_F(SiteFolderTest, SendsTheCompressedFormTheClientAcceptsAndNeverItsOwnName) {
  write("site/app.js", "identity");
  write("site/app.js.br", "brotli form");
  write("site/app.js.gz", "gzip form");
  write("site/style.css", "css");
  write("site/style.css.gz", "css gzip");
  write("download/pairloom.tar.gz", "tarball");
  write("site/notes.txt.gz", "no notes.txt beside it");
  write("download/app.js", "package js");
  write("download/app.js.br", "package js br");
  Site site(dir_ / "site");

  struct Case {
    const char* target;
    const char* accept;
    const char* body;
    const char* encoding;
    bool negotiable;
  } cases[] = {
      {"/app.js", "gzip, br", "brotli form", "br", true},
      {"/app.js", "gzip", "gzip form", "gzip", true},
      {"/app.js", "", "identity", "", true},
      {"/style.css", "br, gzip", "css gzip", "gzip", true},
      {"/style.css", "br", "css", "", true},
      {"/index.html", "br, gzip", "home", "", false},
      {"/download/pairloom.tar.gz", "", "tarball", "", false},  // a .gz of its own
      {"/notes.txt.gz", "", "no notes.txt beside it", "", false},
      // The operator's download folder is sent as it is.
      {"/download/app.js", "br", "package js", "", false},
  };
  for (const auto& c : cases) {
    Site::File file = site.get(c.target, c.accept);
    EXPECT_EQ(contents(file), c.body) << c.target << " " << c.accept;
    EXPECT_EQ(file.encoding, c.encoding) << c.target << " " << c.accept;
    EXPECT_EQ(file.negotiable, c.negotiable) << c.target;
    EXPECT_EQ(file.contentType, site.get(c.target).contentType);
  }
  EXPECT_EQ(site.get("/app.js", "br").contentType, "text/javascript; charset=utf-8");
  for (const char* target : {"/app.js.br", "/app.js.gz", "/style.css.gz"}) {
    EXPECT_EQ(site.get(target, "br, gzip").status, 404) << target;
  }

  // app.js replaced after the build: its Brotli form is stale, the gzip one made again after it.
  write("site/app.js", "rebuilt");
  fs::last_write_time(dir_ / "site/app.js",
                      fs::last_write_time(dir_ / "site/app.js.br") + std::chrono::seconds(1));
  fs::last_write_time(dir_ / "site/app.js.gz",
                      fs::last_write_time(dir_ / "site/app.js") + std::chrono::seconds(1));
  EXPECT_EQ(contents(site.get("/app.js", "br")), "rebuilt");
  EXPECT_EQ(site.get("/app.js", "br").encoding, "");
  EXPECT_EQ(contents(site.get("/app.js", "br, gzip")), "gzip form");
}

TEST_F(SiteFolderTest, TagsEachFormByItsBytesAndRetagsAChangedFile) {
  write("site/app.js", "one");
  write("site/app.js.br", "one, compressed");
  write("site/copy.js", "one");
  write("download/big.bin", std::string(1024 * 1024 + 1, 'x'));
  Site site(dir_ / "site");
  std::string identity = site.get("/app.js").etag;
  std::string brotli = site.get("/app.js", "br").etag;
  EXPECT_EQ(identity.size(), 34u);
  EXPECT_EQ(identity.front(), '"');
  EXPECT_NE(identity, brotli);
  EXPECT_EQ(site.get("/copy.js").etag, identity);  // the same bytes, the same tag
  EXPECT_EQ(site.get("/app.js").etag, identity);
  EXPECT_EQ(site.get("/download/big.bin").etag, "");  // too large to hash while answering

  write("site/app.js", "two");
  fs::last_write_time(dir_ / "site/app.js",
                      fs::last_write_time(dir_ / "site/app.js") + std::chrono::seconds(2));
  // Same size, new time: hashed again, to what a relay started now would say.
  EXPECT_NE(site.get("/app.js").etag, identity);
  EXPECT_EQ(site.get("/app.js").etag, Site(dir_ / "site").get("/app.js").etag);
}

}  // namespace
}  // namespace pairloom
