// A WebSocket client of the relay for the benchmarks: blocking calls for setting up and for
// request-reply timing, and an asynchronous pipeline for publishing. Beast stays in one file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "seed.h"

namespace pairloom::bench {

// One connection to 127.0.0.1:port/relay. Not thread-safe; all clients share one I/O context,
// so the asynchronous pipeline below drives many of them from one thread.
class RelayClient {
 public:
  RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;
  ~RelayClient();

  // Opens the WebSocket, from `localAddress` (a loopback address such as 127.0.3.7) when not
  // empty. False with `error` set on failure.
  bool connect(uint16_t port, std::string& error, const std::string& localAddress = "");
  // Reads the challenge and answers it for `key` naming `relayUrl`. False with `error` set
  // when the relay refuses or the connection fails.
  bool authenticate(const Key& key, const std::string& relayUrl, std::string& error);
  // Blocking send and receive of one text message; receive returns "" when the connection ends.
  void send(const std::string& text);
  std::string receive();
  // Ends the connection under a receive blocked on another thread, which then returns "".
  void shutdownSocket();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend struct PipelineRun;
  friend void drainWhileRunning(const std::vector<RelayClient*>&, size_t*);
};

struct PipelineResult {
  double seconds = 0;  // from the first EVENT sent to the last OK received
  size_t accepted = 0;
  size_t refused = 0;
  std::string firstRefusal;
  bool failed = false;  // a connection broke before every event was answered
  // Milliseconds from each EVENT being queued for sending to its OK, in the order the OKs came.
  std::vector<double> latenciesMs;
};

// Keeps reading (and discarding) what the relay sends to `clients` whenever the shared I/O
// context runs, as during publishPipelined; counts the messages into `*received`. Ends when a
// connection closes.
void drainWhileRunning(const std::vector<RelayClient*>& clients, size_t* received);

// Runs the shared I/O context, so that the readers of drainWhileRunning go on, until `done`
// answers true or `limit` has passed; false when the time ran out.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Sends `frames[c]` (ready ["EVENT", …] texts) on `clients[c]`, keeping at most `window` of
// each connection's events unanswered, until every event has its OK.
PipelineResult publishPipelined(const std::vector<RelayClient*>& clients,
                                const std::vector<std::vector<std::string>>& frames, size_t window);

}  // namespace pairloom::bench
