#include "agent_runner.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <optional>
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

// The host's environment with PATH replaced; the user's own tool folders come first because a
// desktop session's PATH often lacks them.
std::vector<std::string> agentEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (strncmp(*entry, "PATH=", 5) != 0) env.emplace_back(*entry);
  }
  env.push_back("PATH=" + textVariable("HOME") +
                "/.local/bin:/opt/homebrew/bin:/usr/local/bin:" + textVariable("PATH"));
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

// One output stream drained on its own thread. The state is shared with the thread, so a reader
// that is left running on a failure path keeps what it uses alive.
class StreamReader {
 public:
  explicit StreamReader(UniqueFd fd) : state_(std::make_shared<State>()) {
    state_->fd = std::move(fd);
    thread_ = std::thread([state = state_] {
      try {
        std::string bytes;
        readToEnd(state->fd.get(), bytes);
        state->fd.reset();
        state->text = isValidUtf8(bytes) ? std::move(bytes) : std::string();
      } catch (...) {
        state->text.clear();
      }
    });
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader() {
    if (thread_.joinable()) thread_.detach();
  }

  // Waits for the stream's end and answers its text (empty when it was not UTF-8).
  std::string take() {
    thread_.join();
    return std::move(state_->text);
  }

 private:
  struct State {
    UniqueFd fd;
    std::string text;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  waitForChild(pid, status);
}

// Waits for the started agent and decides the call's answer.
CommandResult superviseAgent(Child& child, const std::string& prompt,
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
    killAndReap(child.pid);
    return {false, e.what()};
  }

  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return {false, describeError(errno)};
    }
    if (std::chrono::steady_clock::now() - started > limit) {
      killAndReap(child.pid);
      return {false, "Agent 超过 3 分钟没有返回，已停止。"};
    }
    std::this_thread::sleep_for(kPollInterval);
  }

  const std::string out = outReader->take();
  const std::string err = errReader->take();
  const std::string answer = trimWhiteSpace(out);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !answer.empty()) return {true, answer};
  std::string detail = trimWhiteSpace(err);
  if (detail.empty()) detail = answer;
  return {false, "Agent 没有给出结果（" + endStatusText(status) + "）：" +
                     lastCodePoints(detail, kTailCodePoints)};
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

CommandResult runAgent(const std::string& cmd, const std::string& prompt,
                       std::chrono::milliseconds limit) {
  const std::vector<std::string> env = agentEnvironment();
  ChildLaunch launch;
  launch.program = kShell;
  launch.argv = {kShell, "-lc", cmd};
  launch.env = &env;
  launch.workingDirectory = temporaryDirectory();
  Child child;
  if (const int err = spawnChild(launch, child); err != 0) {
    return {false, "Agent 启动失败：" + describeError(err)};
  }
  return superviseAgent(child, prompt, limit);
}

}  // namespace pairloom
