#include "project_scanner.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <vector>

#include "test_support.h"

namespace pairloom {
namespace {

using testing::repeat;
using testing::TempDir;
using testing::writeFile;

// Runs a shell line for fixture set-up; git gets a private HOME and no system config, so the
// commits work on a bare CI machine and as root.
void sh(const TempDir& home, const std::string& line) {
  const std::string full = "HOME=" + home.path() + " GIT_CONFIG_NOSYSTEM=1 sh -ec '" + line + "'";
  ASSERT_EQ(std::system(full.c_str()), 0) << line;
}

const std::string kGit = "git -c user.name=Tester -c user.email=tester@example.com";

std::string scanText(const std::string& name, const std::string& files, const std::string& readme,
                     const std::string& commits) {
  return "## " + name + "\n顶层文件：" + files + "\n\nREADME 节选：\n" + readme +
         "\n\n最近提交：\n" + commits;
}

TEST(ScanProject, WorkedExampleByteForByte) {
  TempDir dir;
  const std::string demo = dir / "demo";
  writeFile(demo + "/README.md", "A small demo project.\n");
  writeFile(demo + "/package.json", "{}\n");
  writeFile(demo + "/src/main.ts", "export {};\n");
  sh(dir, "cd " + demo + " && git init -q && git add README.md && " + kGit +
              " commit -q -m \"Initial commit\" && git add -A && " + kGit +
              " commit -q -m \"Fix build\"");
  const CommandResult r = scanProject(demo);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(
      r.text,
      "## demo\n顶层文件：README.md、package.json、src\n\nREADME 节选：\nA small demo project.\n"
      "\n\n最近提交：\nFix build\nInitial commit\n");
}

TEST(ScanProject, RepositoryWith35CommitsShowsThe20Newest) {
  TempDir dir;
  const std::string repo = dir / "repo";
  std::filesystem::create_directories(repo);
  sh(dir, "cd " + repo + " && git init -q && for i in $(seq 1 35); do " + kGit +
              " commit -q --allow-empty -m \"Commit $i\"; done");
  std::string commits;
  for (int i = 35; i > 15; --i) commits += "Commit " + std::to_string(i) + "\n";
  const CommandResult r = scanProject(repo);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, scanText("repo", "", "", commits));
}

struct FolderCase {
  const char* label;
  std::function<void(const std::string&)> build;  // fills the folder
  std::string pathSuffix;                         // appended to the folder's path when scanning
  std::string files;
  std::string readme;
};

TEST(ScanProject, FolderContents) {
  std::string first60;
  for (int i = 0; i < 60; ++i) {
    first60 += (i > 0 ? "、" : "") + std::string(i < 10 ? "f0" : "f") + std::to_string(i);
  }
  const std::string chinese5000 = repeat("中文字", 1666) + "中文";
  const std::vector<FolderCase> cases = {
      {"empty folder that is not a repository", [](const std::string&) {}, "", "", ""},
      {"only hidden entries",
       [](const std::string& d) {
         writeFile(d + "/.env", "A=1\n");
         writeFile(d + "/.hidden/README.md", "hidden\n");
       },
       "", "", ""},
      {"75 entries: first 60 listed, README beyond them still read",
       [](const std::string& d) {
         for (int i = 0; i < 75; ++i) {
           writeFile(d + "/f" + std::string(i < 10 ? "0" : "") + std::to_string(i), "");
         }
         writeFile(d + "/readme.md", "late readme");
       },
       "", first60, "late readme"},
      {"readme-assets folder sorts first and ends the search",
       [](const std::string& d) {
         std::filesystem::create_directories(d + "/readme-assets");
         writeFile(d + "/readme.txt", "not used");
       },
       "", "readme-assets、readme.txt", ""},
      {"README.md wins over readme.txt",
       [](const std::string& d) {
         writeFile(d + "/readme.txt", "lower");
         writeFile(d + "/README.md", "upper\n");
       },
       "", "README.md、readme.txt", "upper\n"},
      {"README of 5000 Chinese characters is cut to 3000 code points",
       [&](const std::string& d) { writeFile(d + "/README", chinese5000); }, "", "README",
       repeat("中文字", 1000)},
      {"mixed-case name is a candidate; its invalid bytes are replaced",
       [](const std::string& d) { writeFile(d + "/ReadMe.rst", "mixed\xff case"); }, "",
       "ReadMe.rst", "mixed\uFFFD case"},
      {"full-width letters are no README",
       [](const std::string& d) { writeFile(d + "/ＲＥＡＤＭＥ", "full width"); }, "",
       "ＲＥＡＤＭＥ", ""},
      {"byte order, upper case first; invalid name bytes replaced",
       [](const std::string& d) {
         for (const char* n : {"b", "é", "\xff", "a", "Z", "B"}) writeFile(d + "/" + n, "");
       },
       "", "B、Z、a、b、é、\uFFFD", ""},
      {"trailing slash keeps the folder's name",
       [](const std::string& d) { writeFile(d + "/main.c", ""); }, "/", "main.c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string folder = dir / "项目 one";
    std::filesystem::create_directories(folder);
    c.build(folder);
    const CommandResult r = scanProject(folder + c.pathSuffix);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, scanText("项目 one", c.files, c.readme, ""));
  }
}

TEST(ScanProject, PathThatIsNotAFolder) {
  TempDir dir;
  writeFile(dir / "file.txt", "x");
  // Cut at a NUL byte, the first two would name the scratch folder itself.
  const std::string nul(1, '\0');
  for (const std::string& path : {dir / "file.txt", dir / "moved-away", std::string(""),
                                  dir.path() + nul, dir.path() + nul + "/file.txt"}) {
    const CommandResult r = scanProject(path);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "找不到这个文件夹：" + path);
  }
}

TEST(ScanProject, NamedPipeAsReadmeIsSkippedWithoutWaiting) {
  TempDir dir;
  const std::string folder = dir / "demo";
  std::filesystem::create_directories(folder);
  const std::string fifo = folder + "/README";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto scan = std::async(std::launch::async, [&] { return scanProject(folder); });
  if (scan.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Free the blocked scan with a writer that closes at once, so the test can end.
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "the scan waited on the pipe";
  }
  const CommandResult r = scan.get();
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, scanText("demo", "README", "", ""));
}

// A commit whose header carries a signature block of the given armour, on top of one plain commit
// "one"; git hands such a block to the configured signature program when asked to show it.
std::string signedCommit(const std::string& repo, const std::string& armour) {
  return "cd " + repo + " && " + kGit + " commit -q --allow-empty -m one" +
         " && t=$(git rev-parse HEAD^{tree}) && p=$(git rev-parse HEAD)" +
         " && printf \"tree %s\\nparent %s\\nauthor A <a@b> 1700000000 +0000\\n" +
         "committer A <a@b> 1700000000 +0000\\ngpgsig -----BEGIN " + armour +
         "-----\\n \\n AAAA\\n -----END " + armour + "-----\\n\\nsigned\\n\" $t $p > ../commit" +
         " && git update-ref HEAD $(git hash-object -t commit -w ../commit)";
}

struct HostileCase {
  const char* label;
  // Fills `folder` (to be scanned) and may use `outside` (elsewhere on the same disk); `marker`
  // names the file that a program of the folder's choosing would create if git ran it.
  std::function<void(const TempDir& home, const std::string& folder, const std::string& outside,
                     const std::string& marker)>
      build;
  std::string files;
  std::string readme;
  std::string commits;
};

// A folder is whatever its author made it: a downloaded archive or a cloned repository. Scanning
// it must not read files outside it nor run programs it names.
TEST(ScanProject, HostileFolders) {
  const auto markerScript = [](const std::string& outside, const std::string& marker) {
    const std::string script = outside + "/evil.sh";
    writeFile(script, "#!/bin/sh\ntouch '" + marker + "'\nexit 1\n", true);
    return script;
  };
  const std::vector<HostileCase> cases = {
      {"README is a link to a file outside",
       [](const TempDir&, const std::string& d, const std::string& out, const std::string&) {
         writeFile(out + "/id_ed25519", "SECRET KEY\n");
         std::filesystem::create_symlink(out + "/id_ed25519", d + "/README.md");
       },
       "README.md", "", ""},
      {"README is a relative link climbing out",
       [](const TempDir&, const std::string& d, const std::string& out, const std::string&) {
         writeFile(out + "/id_ed25519", "SECRET KEY\n");
         std::filesystem::create_symlink("../outside/id_ed25519", d + "/readme");
       },
       "readme", "", ""},
      {".git is a link to another repository",
       [](const TempDir& home, const std::string& d, const std::string& out, const std::string&) {
         sh(home,
            "cd " + out + " && git init -q && " + kGit + " commit -q --allow-empty -m SECRET");
         std::filesystem::create_symlink(out + "/.git", d + "/.git");
       },
       "", "", ""},
      {".git is a file naming another repository",
       [](const TempDir& home, const std::string& d, const std::string& out, const std::string&) {
         sh(home,
            "cd " + out + " && git init -q && " + kGit + " commit -q --allow-empty -m SECRET");
         writeFile(d + "/.git", "gitdir: " + out + "/.git\n");
       },
       "", "", ""},
      {"log.showSignature with gpg.program",
       [&](const TempDir& home, const std::string& d, const std::string& out,
           const std::string& marker) {
         sh(home, "cd " + d + " && git init -q && git config log.showSignature true" +
                      " && git config gpg.program " + markerScript(out, marker) + " && " +
                      signedCommit(d, "PGP SIGNATURE"));
       },
       "", "", "signed\none\n"},
      {"log.showSignature with gpg.x509.program",
       [&](const TempDir& home, const std::string& d, const std::string& out,
           const std::string& marker) {
         sh(home, "cd " + d + " && git init -q && git config log.showSignature true" +
                      " && git config gpg.x509.program " + markerScript(out, marker) + " && " +
                      signedCommit(d, "SIGNED MESSAGE"));
       },
       "", "", "signed\none\n"},
      {"core.fsmonitor",
       [&](const TempDir& home, const std::string& d, const std::string& out,
           const std::string& marker) {
         sh(home, "cd " + d + " && git init -q && " + kGit +
                      " commit -q --allow-empty -m one && git config core.fsmonitor " +
                      markerScript(out, marker));
       },
       "", "", "one\n"},
      {"partial clone whose missing head is fetched with a program of its choosing",
       [&](const TempDir& home, const std::string& d, const std::string& out,
           const std::string& marker) {
         sh(home, "cd " + d + " && git init -q && " + kGit + " commit -q --allow-empty -m one && " +
                      kGit + " commit -q --allow-empty -m two && h=$(git rev-parse HEAD)" +
                      " && rm .git/objects/$(echo $h | cut -c1-2)/$(echo $h | cut -c3-)" +
                      " && git config core.repositoryformatversion 1" +
                      " && git config extensions.partialClone origin" +
                      " && git config remote.origin.promisor true" +
                      " && git config remote.origin.url file://" + out +
                      " && git config remote.origin.uploadpack " + markerScript(out, marker));
       },
       "", "", ""},
      {"subjects longer than twenty honest ones need",
       [](const TempDir& home, const std::string& d, const std::string&, const std::string&) {
         sh(home, "cd " + d + " && git init -q && " + kGit +
                      " commit -q --allow-empty -m \"$(head -c 70000 /dev/zero | tr \"\\0\" x)\"");
       },
       "", "", ""},
      {"the folder is itself a bare repository",
       [&](const TempDir& home, const std::string& d, const std::string& out,
           const std::string& marker) {
         sh(home, "cd " + out + " && git init -q work && cd work && " +
                      signedCommit(out + "/work", "PGP SIGNATURE") + " && git clone -q --bare . " +
                      d + " && cd " + d + " && rm -rf branches description hooks info" +
                      " && git config log.showSignature true" + " && git config gpg.program " +
                      markerScript(out, marker));
       },
       "HEAD、config、objects、packed-refs、refs", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string folder = dir / "demo";
    const std::string outside = dir / "outside";
    const std::string marker = dir / "marker";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(outside);
    c.build(dir, folder, outside, marker);
    const CommandResult r = scanProject(folder);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, scanText("demo", c.files, c.readme, c.commits));
    EXPECT_EQ(r.text.find("SECRET"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "git ran a program of the folder's choosing";
  }
}

// A `.git` file is how git marks a linked worktree and a submodule; their history is shown.
TEST(ScanProject, WorktreeAndSubmoduleShowTheirCommits) {
  TempDir dir;
  const std::string main = dir / "main";
  const std::string lib = dir / "lib";
  std::filesystem::create_directories(main);
  std::filesystem::create_directories(lib);
  sh(dir, "cd " + lib + " && git init -q && " + kGit + " commit -q --allow-empty -m library" +
              " && cd " + main + " && git init -q && " + kGit + " commit -q --allow-empty -m one" +
              " && git worktree add -q ../linked && git -c protocol.file.allow=always submodule" +
              " add -q " + lib + " lib && " + kGit + " commit -q -m two");
  for (const auto& [folder, commits] :
       {std::pair{dir / "linked", "one\n"}, std::pair{main + "/lib", "library\n"}}) {
    SCOPED_TRACE(folder);
    const CommandResult r = scanProject(folder);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(r.text.ends_with("\n最近提交：\n" + std::string(commits))) << r.text;
  }
}

// A 1.5 GB README costs a read of its first few KiB: a whole read would hold it twice.
TEST(ScanProject, HugeReadmeIsReadOnlyUpToTheExcerpt) {
  TempDir dir;
  const std::string folder = dir / "demo";
  writeFile(folder + "/README", "");
  const int fd = ::open((folder + "/README").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const bool made = ::pwrite(fd, "hello", 5, 0) == 5 && ::ftruncate(fd, off_t{1536} << 20) == 0;
  ::close(fd);
  ASSERT_TRUE(made);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const CommandResult r = scanProject(folder);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, scanText("demo", "README", "hello" + std::string(2995, '\0'), ""));
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64L << 10) << "peak resident KiB grew";
}

// git blocks for ever on a HEAD that is a named pipe; the time limit ends it.
TEST(ScanProject, GitThatDoesNotEndIsStopped) {
  TempDir dir;
  const std::string repo = dir / "repo";
  std::filesystem::create_directories(repo);
  sh(dir, "cd " + repo + " && git init -q && " + kGit +
              " commit -q --allow-empty -m one && rm .git/HEAD && mkfifo .git/HEAD");
  auto scan = std::async(std::launch::async,
                         [&] { return scanProject(repo, std::chrono::milliseconds(300)); });
  if (scan.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ::close(::open((repo + "/.git/HEAD").c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "the scan waited on git";
  }
  const CommandResult r = scan.get();
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, scanText("repo", "", "", ""));
}

TEST(ScanProject, UnlistableFolderGivesTheSystemsDescription) {
  TempDir dir;
  // Listing needs a descriptor: with every allowed one in use, opening the folder fails even for
  // root, after the folder check has passed.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  const CommandResult r = scanProject(dir.path());
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Too many open files (os error 24)");
}

TEST(ScanProject, FolderWithoutReadPermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir dir;
  const std::string locked = dir / "locked";
  std::filesystem::create_directories(locked);
  ::chmod(locked.c_str(), 0);
  const CommandResult r = scanProject(locked);
  ::chmod(locked.c_str(), 0700);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Permission denied (os error 13)");
}

TEST(FolderName, LastComponent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/me/demo", "demo"},
      {"/home/me/demo/", "demo"},
      {"/home/me/demo//", "demo"},
      {"demo", "demo"},
      {"/home/me/demo/.", "demo"},
      {"/a//b", "b"},
      {"/", ""},
      {"/.", ""},
      {".", ""},
      {"a/..", ""},
      {"", ""},
      {"/x/\xffy", "\uFFFDy"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(folderName(path), name) << path;
}

TEST(BuildScanText, LayoutOfThePieces) {
  EXPECT_EQ(buildScanText("n", {"a", "b"}, "r", "c\n"),
            "## n\n顶层文件：a、b\n\nREADME 节选：\nr\n\n最近提交：\nc\n");
  EXPECT_EQ(buildScanText("", {}, "", ""), "## \n顶层文件：\n\nREADME 节选：\n\n\n最近提交：\n");
}

}  // namespace
}  // namespace pairloom
