// The relay binary under measurement, run as a child process on a free loopback port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace pairloom::bench {

// A fresh temporary folder, removed with everything in it when this goes.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One relay process. Not thread-safe.
class RelayProcess {
 public:
  // `binary` is the relay executable; `env` is added to (and overrides) this process's
  // environment. The relay binds 127.0.0.1 port 0 and reports the port it got.
  RelayProcess(std::string binary, std::filesystem::path dbPath,
               std::map<std::string, std::string> env);
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  // Stops the relay if it still runs.
  ~RelayProcess();

  // Starts the relay and waits up to `timeout` for its ready line. False with `error` set when
  // it fails to start.
  bool start(std::chrono::seconds timeout, std::string& error);
  // SIGTERM, then waits up to 30 s for the exit (SIGKILL after that). False when the relay did
  // not exit cleanly with status 0.
  bool stop();

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Resident set size in kilobytes (VmRSS), or -1 when it cannot be read.
  long rssKb() const;
  // CPU time (user and system) the relay has used so far, in seconds; -1 when unreadable.
  // Less disturbed than wall time when other work shares the machine.
  double cpuSeconds() const;
  // The address clients dial and name in their AUTH events.
  std::string url() const;

 private:
  std::string binary_;
  std::filesystem::path dbPath_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  uint16_t port_ = 0;
};

// Ends the program if the current benchmark is not done in time: a hung relay or client must
// not hang `make bench`. Kills the registered relay process first.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds limit, pid_t relayPid);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pairloom::bench
