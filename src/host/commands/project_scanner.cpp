#include "project_scanner.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>

#include "child_process.h"
#include "unicode_text.h"

extern char** environ;

namespace pairloom {
namespace {

constexpr std::size_t kMaxFiles = 60;
constexpr std::size_t kReadmeCodePoints = 3000;
// A code point takes at most four bytes of UTF-8 and a stray byte becomes one replacement
// character, so the excerpt never needs more than this from the file's start.
constexpr std::size_t kReadmeBytes = kReadmeCodePoints * 4;
// Twenty subjects; a repository whose subjects run past this is not summarised by them.
constexpr std::size_t kGitOutputCap = 64 * 1024;
constexpr std::size_t kGitLinkCap = 4096;

struct Entry {
  std::string name;     // UTF-8, for sorting and display
  std::string rawName;  // the bytes on disk, for opening
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Listing order is kept for equal names (two raw names can decode to the same text).
void listVisibleEntries(DIR* dir, std::vector<Entry>& entries) {
  while (const dirent* ent = ::readdir(dir)) {
    std::string name = decodeUtf8Lossy(ent->d_name);
    if (name.starts_with('.')) continue;
    entries.push_back({std::move(name), ent->d_name});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.name < b.name; });
}

// Up to `cap` bytes from the start of the regular file `name` under `dirFd`. O_NOFOLLOW: a link
// named README may point anywhere, a key in ~/.ssh say, and what is read here goes to the agent
// and possibly a model provider. Only a regular file counts: opening a named pipe would wait for a
// writer, and reading a device may never end. O_NONBLOCK lets the open of a pipe return at once; a
// regular file ignores it.
bool readFileStart(int dirFd, const std::string& name, std::size_t cap, std::string& out) {
  UniqueFd fd(
      ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.resize(cap);
  std::size_t have = 0;
  while (have < cap) {
    const ssize_t n = ::read(fd.get(), out.data() + have, cap - have);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return true;
}

// The first 3000 code points of the first README-like entry; a candidate that cannot be read
// (such as a folder or a link) ends the search with nothing.
std::string readmeExcerpt(int folderFd, const std::vector<Entry>& entries) {
  const auto candidate = std::find_if(entries.begin(), entries.end(), [](const Entry& e) {
    return lowerCaseStartsWith(e.name, "readme");
  });
  if (candidate == entries.end()) return {};
  std::string bytes;
  if (!readFileStart(folderFd, candidate->rawName, kReadmeBytes, bytes)) return {};
  return firstCodePoints(decodeUtf8Lossy(bytes), kReadmeCodePoints);
}

std::string realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// The first line of a small text file, without its line break.
std::string firstLine(int dirFd, const std::string& name) {
  std::string text;
  if (!readFileStart(dirFd, name, kGitLinkCap, text)) return {};
  return text.substr(0, text.find_first_of("\r\n"));
}

// Whether git may read the repository that the folder's own `.git` entry names. A folder is
// (mostly) a repository, as git sees it, through a `.git` folder. A `.git` file ("gitdir: …")
// names one elsewhere: a linked worktree's, which names this folder back, or a submodule's, kept
// under an enclosing project's .git/modules; any other target would put the history of some
// other repository on the disk into the scan. A `.git` link is not followed, as no link is.
bool gitEntryBelongsHere(int folderFd, const std::string& path) {
  struct stat st {};
  if (::fstatat(folderFd, ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) return true;
  if (!S_ISREG(st.st_mode)) return false;
  const std::string line = firstLine(folderFd, ".git");
  constexpr std::string_view kPrefix = "gitdir: ";
  const std::string folder = realPath(path);
  if (!line.starts_with(kPrefix) || folder.empty()) return false;
  std::string target = line.substr(kPrefix.size());
  if (!target.starts_with('/')) target = folder + "/" + target;
  target = realPath(target);
  if (target.empty()) return false;
  if (realPath(firstLine(AT_FDCWD, target + "/gitdir")) == folder + "/.git") return true;
  for (std::string above = folder; above.size() > 1;) {
    above.resize(std::max<std::size_t>(above.rfind('/'), 1));
    const std::string modules = (above == "/" ? "" : above) + "/.git/modules/";
    if (target.starts_with(modules)) return true;
  }
  return false;
}

// The host's environment without any GIT_ setting, plus the settings that keep git from reading
// configuration outside the repository, asking for passwords, paging or taking locks.
std::vector<std::string> gitEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("GIT_") || text.starts_with("PAGER=")) continue;
    env.emplace_back(text);
  }
  for (const char* setting :
       {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_ATTR_NOSYSTEM=1",
        "GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0", "GIT_PAGER=cat", "PAGER=cat"}) {
    env.emplace_back(setting);
  }
  return env;
}

// Reads the child's standard output into `out` until both its pipes end; standard error is read
// and dropped, so a child writing there never blocks. False when `out` would pass `cap` or the
// deadline passes first.
bool readWithin(const Child& child, std::chrono::steady_clock::time_point deadline, std::size_t cap,
                std::string& out) {
  pollfd fds[2] = {{child.stdoutPipe.get(), POLLIN, 0}, {child.stderrPipe.get(), POLLIN, 0}};
  char buf[16384];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0 && i == 0) {
        if (out.size() + static_cast<std::size_t>(n) > cap) return false;
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (n < 0 && errno != EINTR)) {
        fds[i].fd = -1;  // poll skips negative descriptors
      }
    }
  }
  return true;
}

// git obeys the scanned repository's own configuration, and a repository is whatever its author
// made it: settings there can name programs to run (a signature checker for log.showSignature,
// core.fsmonitor, an upload-pack command for fetching a partial clone's missing objects). Settings
// on git's command line win over every configuration file, so each such one is set harmless here.
// A folder that merely looks like a bare repository is not one to git.
constexpr const char* kGitOverrides[] = {"core.fsmonitor=false",
                                         "core.hooksPath=/dev/null",
                                         "core.pager=cat",
                                         "log.showSignature=false",
                                         "log.mailmap=false",
                                         "gpg.program=false",
                                         "gpg.openpgp.program=false",
                                         "gpg.x509.program=false",
                                         "gpg.ssh.program=false",
                                         "protocol.allow=never",
                                         "safe.bareRepository=explicit",
                                         "gc.auto=0",
                                         "maintenance.auto=false"};

// The subjects of the latest 20 commits, or nothing when git fails, runs past `timeLimit` or
// prints more than any 20 subjects need.
std::string recentCommits(const std::string& path, std::chrono::milliseconds timeLimit) {
  const std::vector<std::string> env = gitEnvironment();
  ChildLaunch launch;
  launch.program = "git";
  launch.searchPath = true;
  launch.argv = {"git", "--no-pager"};
  for (const char* setting : kGitOverrides) launch.argv.insert(launch.argv.end(), {"-c", setting});
  launch.argv.insert(launch.argv.end(), {"-C", path, "log", "--no-show-signature", "--no-ext-diff",
                                         "--no-textconv", "--oneline", "-20", "--format=%s"});
  launch.env = &env;
  launch.stdinFromNull = true;
  launch.ownProcessGroup = true;
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  Child child;
  if (spawnChild(launch, child) != 0) return {};
  std::string out;
  const bool finished = readWithin(child, deadline, kGitOutputCap, out);
  // Ends git when it is late, and anything left in its group in any case. Until git is reaped its
  // id names the group, so the signal reaches no other process.
  ::kill(-child.pid, SIGKILL);
  int status = 0;
  if (waitForChild(child.pid, status) < 0 || !finished) return {};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return decodeUtf8Lossy(out);
}

}  // namespace

std::string folderName(const std::string& path) {
  std::string_view rest = path;
  // Drop trailing slashes and "." components: "a/b/" and "a/b/." both name b.
  for (;;) {
    if (rest.size() > 1 && rest.ends_with('/')) {
      rest.remove_suffix(1);
    } else if (rest == "." || rest.ends_with("/.")) {
      rest.remove_suffix(1);
      if (rest.empty()) return {};
    } else {
      break;
    }
  }
  const std::size_t slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (last.empty() || last == "..") return {};
  return decodeUtf8Lossy(last);
}

std::string buildScanText(const std::string& name, const std::vector<std::string>& files,
                          const std::string& readme, const std::string& commits) {
  std::string text = "## " + name + "\n顶层文件：";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) text += "、";
    text += files[i];
  }
  text += "\n\nREADME 节选：\n" + readme + "\n\n最近提交：\n" + commits;
  return text;
}

CommandResult scanProject(const std::string& path, std::chrono::milliseconds gitTimeLimit) {
  // The system calls would stop at a NUL byte and look at another folder; no folder has one.
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return {false, "找不到这个文件夹：" + path};
  }
  // Every entry is opened relative to this one descriptor, so what is read lies in the folder
  // that was checked, whatever happens to the path meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {false, describeError(errno)};
  UniqueDir dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return {false, describeError(err)};
  }
  std::vector<Entry> entries;
  listVisibleEntries(dir.get(), entries);
  const std::string readme = readmeExcerpt(::dirfd(dir.get()), entries);
  const std::string commits =
      gitEntryBelongsHere(::dirfd(dir.get()), path) ? recentCommits(path, gitTimeLimit) : "";
  std::vector<std::string> files;
  for (std::size_t i = 0; i < entries.size() && i < kMaxFiles; ++i) {
    files.push_back(entries[i].name);
  }
  return {true, buildScanText(folderName(path), files, readme, commits)};
}

}  // namespace pairloom
