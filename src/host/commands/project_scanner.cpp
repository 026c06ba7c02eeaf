#include "project_scanner.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <string_view>

#include "child_process.h"
#include "unicode_text.h"

namespace pairloom {
namespace {

constexpr std::size_t kMaxFiles = 60;
constexpr std::size_t kReadmeCodePoints = 3000;

struct Entry {
  std::string name;     // UTF-8, for sorting and display
  std::string rawName;  // the bytes on disk, for opening
};

// Listing order is kept for equal names (two raw names can decode to the same text).
int listVisibleEntries(const std::string& path, std::vector<Entry>& entries) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return errno;
  while (const dirent* ent = ::readdir(dir)) {
    std::string name = decodeUtf8Lossy(ent->d_name);
    if (name.starts_with('.')) continue;
    entries.push_back({std::move(name), ent->d_name});
  }
  ::closedir(dir);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return 0;
}

// Only a regular file counts: opening a named pipe would wait for a writer, and reading a device
// may never end. O_NONBLOCK lets the open of a pipe return at once; a regular file ignores it.
bool readWholeFile(const std::string& file, std::string& out) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  return fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
         readToEnd(fd.get(), out) == 0;
}

// The first 3000 code points of the first README-like entry; a candidate that cannot be read
// (such as a folder) ends the search with nothing.
std::string readmeExcerpt(const std::string& path, const std::vector<Entry>& entries) {
  const auto candidate = std::find_if(entries.begin(), entries.end(), [](const Entry& e) {
    return lowerCaseStartsWith(e.name, "readme");
  });
  if (candidate == entries.end()) return {};
  std::string bytes;
  if (!readWholeFile(path + "/" + candidate->rawName, bytes)) return {};
  return firstCodePoints(decodeUtf8Lossy(bytes), kReadmeCodePoints);
}

std::string recentCommits(const std::string& path) {
  ChildLaunch launch;
  launch.program = "git";
  launch.searchPath = true;
  launch.argv = {"git", "-C", path, "log", "--oneline", "-20", "--format=%s"};
  launch.stdinFromNull = true;
  Child child;
  if (spawnChild(launch, child) != 0) return {};
  std::string out, err;
  readBothToEnd(child.stdoutPipe.get(), out, child.stderrPipe.get(), err);
  int status = 0;
  if (waitForChild(child.pid, status) < 0) return {};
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

CommandResult scanProject(const std::string& path) {
  // The system calls would stop at a NUL byte and look at another folder; no folder has one.
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return {false, "找不到这个文件夹：" + path};
  }
  std::vector<Entry> entries;
  if (const int err = listVisibleEntries(path, entries); err != 0) {
    return {false, describeError(err)};
  }
  const std::string readme = readmeExcerpt(path, entries);
  const std::string commits = recentCommits(path);
  std::vector<std::string> files;
  for (std::size_t i = 0; i < entries.size() && i < kMaxFiles; ++i) {
    files.push_back(entries[i].name);
  }
  return {true, buildScanText(folderName(path), files, readme, commits)};
}

}  // namespace pairloom
