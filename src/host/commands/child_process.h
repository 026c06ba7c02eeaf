#pragma once

// Starting a child process with pipes, for the host commands. Internal to this library.

#include <sys/types.h>

#include <string>
#include <vector>

namespace pairloom {

// Owns one file descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The operating system's description of error number `err`, e.g.
// "Permission denied (os error 13)".
std::string describeError(int err);

struct ChildLaunch {
  std::string program;
  bool searchPath = false;                        // look `program` up in the host's PATH
  std::vector<std::string> argv;                  // argv[0] included
  const std::vector<std::string>* env = nullptr;  // "NAME=value" entries; null inherits
  std::string workingDirectory;                   // empty inherits
  bool stdinFromNull = false;                     // else a pipe
  bool ownProcessGroup = false;                   // leads a new group, whose id is its pid
};

// A started child. The parent's ends of its pipes are close-on-exec, so no other child started
// concurrently by the host inherits them and holds them open.
struct Child {
  pid_t pid = -1;
  UniqueFd stdinPipe;   // write end; invalid with stdinFromNull
  UniqueFd stdoutPipe;  // read end
  UniqueFd stderrPipe;  // read end
};

// Starts `launch` with fresh pipes on its standard streams, every other descriptor closed, an empty
// signal mask and SIGPIPE at its default action. Returns 0 and fills `child`, or the error number
// of the failed start (including a failed exec or change of directory in the child); EINVAL when
// a string of `launch` holds a NUL byte.
int spawnChild(const ChildLaunch& launch, Child& child);

// Reads `fd` to its end, appending to `out`. Returns 0, or the error number that stopped reading
// (what was read before it stays in `out`).
int readToEnd(int fd, std::string& out);

// Reads two pipes to their ends at the same time, so a child that fills one pipe while the other
// is unread cannot block. Read errors end that pipe's reading.
void readBothToEnd(int fdA, std::string& outA, int fdB, std::string& outB);

// Waits for `pid` to end, retrying on EINTR. Returns waitpid's result and fills `status`.
pid_t waitForChild(pid_t pid, int& status);

}  // namespace pairloom
