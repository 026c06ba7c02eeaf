#include "agent_runner.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "unicode_text.h"

extern char** environ;

namespace pairloom {
namespace {

constexpr char kShell[] = "/bin/zsh";
constexpr std::chrono::milliseconds kPollInterval{100};
constexpr std::size_t kTailCodePoints = 600;
// How long the output may stay open after the agent's group has ended: only a process that left
// the group holds it then, and the answer does not wait for that.
constexpr std::chrono::milliseconds kEscapedOutputGrace{2000};
constexpr std::size_t kCommandNameCodePoints = 100;
constexpr int kNotFoundStatus = 127;
constexpr std::string_view kShellNotFound = ": command not found: ";

// An unset variable, or one that is not UTF-8, counts as empty.
std::string textVariable(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr || !isValidUtf8(value)) return {};
  return value;
}

std::string temporaryDirectory() {
  const char* dir = ::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A folder of this run's own, so what the agent writes neither meets other programs' files in the
// shared temporary folder nor stays behind. Removed with everything in it when destroyed; a
// symbolic link inside is removed, never followed.
class PrivateDirectory {
 public:
  // Answers 0, or the error number of the failed creation.
  int create() {
    std::string pattern = temporaryDirectory() + "/pairloom-agent-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return errno;
    path_ = std::move(pattern);
    return 0;
  }
  PrivateDirectory() = default;
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  ~PrivateDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The host's environment with PATH and TMPDIR replaced; the user's own tool folders come first
// because a desktop session's PATH often lacks them.
std::vector<std::string> agentEnvironment(const std::string& privateDir) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (strncmp(*entry, "PATH=", 5) != 0 && strncmp(*entry, "TMPDIR=", 7) != 0) {
      env.emplace_back(*entry);
    }
  }
  env.push_back("PATH=" + textVariable("HOME") +
                "/.local/bin:/opt/homebrew/bin:/usr/local/bin:" + textVariable("PATH"));
  env.push_back("TMPDIR=" + privateDir);
  return env;
}

void writePrompt(UniqueFd fd, const std::string& prompt) {
  // An agent may exit without reading its input. Blocking SIGPIPE in this thread alone turns the
  // write into EPIPE; the pending signal is discarded with the thread.
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
  std::size_t done = 0;
  while (done < prompt.size()) {
    const ssize_t n = ::write(fd.get(), prompt.data() + done, prompt.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

// One output stream drained on its own thread, keeping at most kAgentOutputCap bytes. The state
// is shared with the thread, which may outlive the run: a process that left the agent's group
// (setsid) can hold the stream open for as long as it likes.
class StreamReader {
 public:
  explicit StreamReader(UniqueFd fd) : state_(std::make_shared<State>()) {
    state_->fd = std::move(fd);
    std::thread([state = state_] { state->drain(); }).detach();
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // The stream went past the cap; its reading has stopped.
  bool overflowed() const { return state_->overflow.load(); }

  // Waits for the stream's end, at most `grace`, and answers what arrived (empty when it is not
  // UTF-8). Whatever comes after that is dropped.
  std::string take(std::chrono::milliseconds grace) {
    std::unique_lock lock(state_->mutex);
    state_->ended.wait_for(lock, grace, [this] { return state_->done; });
    state_->abandoned = true;
    std::string bytes = std::move(state_->bytes);
    return isValidUtf8(bytes) ? bytes : std::string();
  }

 private:
  struct State {
    UniqueFd fd;
    std::mutex mutex;
    std::condition_variable ended;
    std::string bytes;
    bool done = false;
    bool abandoned = false;
    std::atomic<bool> overflow{false};

    // Stops at the end of the stream, at a read error, once more than the cap has arrived, or
    // once nobody waits any more; closing the pipe then leaves a writer that goes on with EPIPE
    // until it is stopped.
    void drain() {
      char buf[65536];
      try {
        for (;;) {
          const ssize_t n = ::read(fd.get(), buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          std::lock_guard lock(mutex);
          if (n <= 0 || abandoned) break;
          if (bytes.size() + static_cast<std::size_t>(n) > kAgentOutputCap) {
            overflow.store(true);
            break;
          }
          bytes.append(buf, static_cast<std::size_t>(n));
        }
      } catch (...) {
        std::lock_guard lock(mutex);
        bytes.clear();
      }
      fd.reset();
      {
        std::lock_guard lock(mutex);
        done = true;
      }
      ended.notify_all();
    }
  };

  std::shared_ptr<State> state_;
};

// Kills the agent's whole group, then reaps the agent. The group's id stays the agent's own until
// it is reaped, so the signal cannot reach a group that took the id over.
int killGroupAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  waitForChild(pid, status);
  return status;
}

// Whether the agent has ended, leaving it unreaped; an error number on failure.
int agentEnded(pid_t pid, bool& ended) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      ended = info.si_pid == pid;
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

std::string firstWord(std::string_view line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  std::size_t from = 0;
  while (from < line.size() && blank(line[from])) ++from;
  std::size_t to = from;
  while (to < line.size() && !blank(line[to])) ++to;
  return std::string(line.substr(from, to - from));
}

// The name in the shell's own "zsh:1: command not found: NAME" line, the last one when there are
// several; nothing when there is none.
std::optional<std::string> shellNotFoundName(std::string_view err) {
  std::optional<std::string> name;
  std::size_t lineStart = 0;
  while (lineStart < err.size()) {
    std::size_t lineEnd = err.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = err.size();
    const std::string_view line = err.substr(lineStart, lineEnd - lineStart);
    const std::size_t at = line.find(kShellNotFound);
    if (line.starts_with("zsh:") && at != std::string_view::npos) {
      name = std::string(line.substr(at + kShellNotFound.size()));
    }
    lineStart = lineEnd + 1;
  }
  return name;
}

// Recognises an agent command that the shell could not find: it exits with 127, or says so.
std::optional<MissingCommand> missingCommand(const std::string& cmd, int status,
                                             const std::string& err, const std::string& detail) {
  std::optional<std::string> name = shellNotFoundName(err);
  const bool notFoundStatus = WIFEXITED(status) && WEXITSTATUS(status) == kNotFoundStatus;
  if (!notFoundStatus && !name) return std::nullopt;
  std::string command = trimWhiteSpace(name.value_or(""));
  if (command.empty()) command = firstWord(cmd);
  return MissingCommand{firstCodePoints(command, kCommandNameCodePoints), detail};
}

std::string notFoundExplanation(const std::string& command) {
  return "找不到 Agent 命令「" + command +
         "」：这台电脑上还没有装它，或者它不在 PATH 里。先安装它（装好后在终端里能直接运行 " +
         command + "），或在「名片 → 设置」里改成已经装好的命令（也可以写完整路径）。";
}

// Waits for the started agent and decides the call's answer.
AgentOutcome superviseAgent(const std::string& cmd, Child& child, const std::string& prompt,
                            std::chrono::milliseconds limit) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<StreamReader> outReader, errReader;
  try {
    std::thread(writePrompt, std::move(child.stdinPipe), prompt).detach();
    outReader.emplace(std::move(child.stdoutPipe));
    errReader.emplace(std::move(child.stderrPipe));
  } catch (const std::exception& e) {
    // A thread could not be started (or its state allocated): stop the agent rather than leave
    // it unsupervised.
    killGroupAndReap(child.pid);
    return {false, e.what(), std::nullopt};
  }

  for (;;) {
    bool ended = false;
    if (const int err = agentEnded(child.pid, ended); err != 0) {
      killGroupAndReap(child.pid);
      return {false, describeError(err), std::nullopt};
    }
    if (ended) break;
    if (outReader->overflowed() || errReader->overflowed()) break;
    if (std::chrono::steady_clock::now() - started > limit) {
      killGroupAndReap(child.pid);
      return {false, "Agent 超过 3 分钟没有返回，已停止。", std::nullopt};
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // What the agent started and left running would hold its output open.
  const int status = killGroupAndReap(child.pid);

  const std::string out = outReader->take(kEscapedOutputGrace);
  const std::string err = errReader->take(kEscapedOutputGrace);
  if (outReader->overflowed() || errReader->overflowed()) {
    return {false,
            std::string("Agent 的") + (outReader->overflowed() ? "输出" : "错误输出") +
                "超过 1 MiB，已停止。",
            std::nullopt};
  }
  const std::string answer = trimWhiteSpace(out);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !answer.empty()) {
    return {true, answer, std::nullopt};
  }
  std::string detail = trimWhiteSpace(err);
  if (detail.empty()) detail = answer;
  std::string failure = "Agent 没有给出结果（" + endStatusText(status) + "）：" +
                        lastCodePoints(detail, kTailCodePoints);
  if (auto missing = missingCommand(cmd, status, err, failure)) {
    std::string explanation = notFoundExplanation(missing->command);
    return {false, std::move(explanation), std::move(missing)};
  }
  return {false, std::move(failure), std::nullopt};
}

}  // namespace

std::string endStatusText(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status: " + std::to_string(WEXITSTATUS(waitStatus));
  const int sig = WTERMSIG(waitStatus);
  std::string text = "signal: " + std::to_string(sig);
  if (const char* abbrev = sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
  if (WCOREDUMP(waitStatus)) text += " (core dumped)";
  return text;
}

AgentOutcome runAgent(const std::string& cmd, const std::string& prompt,
                      std::chrono::milliseconds limit) {
  PrivateDirectory dir;
  if (const int err = dir.create(); err != 0) {
    return {false, "Agent 启动失败：" + describeError(err), std::nullopt};
  }
  const std::vector<std::string> env = agentEnvironment(dir.path());
  ChildLaunch launch;
  launch.program = kShell;
  launch.argv = {kShell, "-lc", cmd};
  launch.env = &env;
  launch.workingDirectory = dir.path();
  launch.ownProcessGroup = true;
  Child child;
  if (const int err = spawnChild(launch, child); err != 0) {
    return {false, "Agent 启动失败：" + describeError(err), std::nullopt};
  }
  return superviseAgent(cmd, child, prompt, limit);
}

}  // namespace pairloom
