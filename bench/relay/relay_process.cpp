#include "relay_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace pairloom::bench {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pairloom-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::cerr << "relay-bench: cannot create a temporary folder\n";
    std::exit(1);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

RelayProcess::RelayProcess(std::string binary, std::filesystem::path dbPath,
                           std::map<std::string, std::string> env)
    : binary_(std::move(binary)), dbPath_(std::move(dbPath)), env_(std::move(env)) {}

RelayProcess::~RelayProcess() {
  if (pid_ > 0) stop();
}

bool RelayProcess::start(std::chrono::seconds timeout, std::string& error) {
  std::map<std::string, std::string> vars;
  for (char** item = environ; *item; ++item) {
    std::string entry(*item);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  vars["PAIRLOOM_LISTEN"] = "127.0.0.1:0";
  vars["PAIRLOOM_DB"] = dbPath_.string();
  vars["PAIRLOOM_SITE"] = dbPath_.parent_path().string();
  // A developer's own .dev.vars must not change what is measured.
  vars["PAIRLOOM_DEV_VARS"] = "";
  // The load runs play many people with few keys, most of whom nobody answers.
  vars["PAIRLOOM_STRANGER_DMS"] = "4000";
  for (const auto& [key, value] : env_) vars[key] = value;
  std::vector<std::string> entries;
  for (const auto& [key, value] : vars) entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) {
    error = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::string program = binary_;
  char* argv[] = {program.data(), nullptr};
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    pid_ = -1;
    error = "cannot start " + binary_ + ": " + std::strerror(rc);
    return false;
  }
  stdoutFd_ = fds[0];

  static const std::regex ready(R"(listening on 127\.0\.0\.1:(\d+))");
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{stdoutFd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[512];
    ssize_t n = read(stdoutFd_, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
    std::smatch m;
    if (std::regex_search(out, m, ready)) {
      port_ = static_cast<uint16_t>(std::stoi(m[1]));
      return true;
    }
  }
  error = "the relay did not report ready within " + std::to_string(timeout.count()) + " s";
  stop();
  return false;
}

bool RelayProcess::stop() {
  if (pid_ <= 0) return true;
  kill(pid_, SIGTERM);
  int status = 0;
  bool exited = false;
  for (int i = 0; i < 3000 && !exited; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!exited) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (stdoutFd_ >= 0) close(stdoutFd_);
  stdoutFd_ = -1;
  return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

long RelayProcess::rssKb() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double RelayProcess::cpuSeconds() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string RelayProcess::url() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/relay";
}

struct Watchdog::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::thread thread;
};

Watchdog::Watchdog(std::string what, std::chrono::seconds limit, pid_t relayPid)
    : state_(std::make_unique<State>()) {
  state_->thread = std::thread([state = state_.get(), what = std::move(what), limit, relayPid] {
    std::unique_lock lock(state->mutex);
    if (state->wake.wait_for(lock, limit, [&] { return state->done; })) return;
    std::cerr << "relay-bench: " << what << " did not finish within " << limit.count() << " s\n";
    if (relayPid > 0) kill(relayPid, SIGKILL);
    std::_Exit(1);
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(state_->mutex);
    state_->done = true;
  }
  state_->wake.notify_all();
  state_->thread.join();
}

}  // namespace pairloom::bench
