#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

extern char** environ;

namespace pairloom {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string describeError(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

namespace {

std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

bool holdsNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The C calls below stop at a NUL byte, so such a string would start something other than asked.
bool launchHasNul(const ChildLaunch& launch) {
  if (holdsNul(launch.program) || holdsNul(launch.workingDirectory)) return true;
  for (const auto& arg : launch.argv) {
    if (holdsNul(arg)) return true;
  }
  if (launch.env != nullptr) {
    for (const auto& entry : *launch.env) {
      if (holdsNul(entry)) return true;
    }
  }
  return false;
}

int makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return 0;
}

// posix_spawn's attribute and file-action objects, destroyed with the scope.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

int spawnChild(const ChildLaunch& launch, Child& child) {
  if (launchHasNul(launch)) return EINVAL;
  UniqueFd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  int err = 0;
  if (!launch.stdinFromNull && (err = makePipe(inRead, inWrite)) != 0) return err;
  if ((err = makePipe(outRead, outWrite)) != 0) return err;
  if ((err = makePipe(errRead, errWrite)) != 0) return err;

  SpawnSetup setup;
  // The caller's thread may block signals, and a library in the host may ignore SIGPIPE; neither
  // must reach the child, since both survive exec.
  sigset_t none, pipeOnly;
  sigemptyset(&none);
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &pipeOnly);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (launch.ownProcessGroup) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  if (launch.stdinFromNull) {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&setup.actions, inRead.get(), 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!launch.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, launch.workingDirectory.c_str());
  }

  std::vector<char*> argv = cStrings(launch.argv);
  std::vector<char*> envp;
  if (launch.env != nullptr) envp = cStrings(*launch.env);
  char* const* envPtr = launch.env != nullptr ? envp.data() : environ;

  pid_t pid = -1;
  // glibc starts the child with CLONE_VFORK and hands back a failed exec or chdir as the error.
  err = launch.searchPath ? posix_spawnp(&pid, launch.program.c_str(), &setup.actions, &setup.attr,
                                         argv.data(), envPtr)
                          : posix_spawn(&pid, launch.program.c_str(), &setup.actions, &setup.attr,
                                        argv.data(), envPtr);
  if (err != 0) return err;

  child.pid = pid;
  child.stdinPipe = std::move(inWrite);
  child.stdoutPipe = std::move(outRead);
  child.stderrPipe = std::move(errRead);
  return 0;
}

int readToEnd(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

void readBothToEnd(int fdA, std::string& outA, int fdB, std::string& outB) {
  pollfd fds[2] = {{fdA, POLLIN, 0}, {fdB, POLLIN, 0}};
  std::string* outs[2] = {&outA, &outB};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        outs[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips negative descriptors
      }
    }
  }
}

pid_t waitForChild(pid_t pid, int& status) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace pairloom
