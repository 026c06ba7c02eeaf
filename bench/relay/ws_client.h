// A WebSocket client of the relay for the benchmarks: blocking calls for setting up and for
// request-reply timing, and an asynchronous pipeline for publishing. Beast stays in one file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "seed.h"

namespace pairloom::bench {

// One connection to 127.0.0.1:port/relay. Not thread-safe; all clients share one I/O context,
// so the asynchronous pipeline below drives many of them from one thread.
class RelayClient {
 public:
  // `background`: on the I/O context of BackgroundDrain rather than the shared one.
  explicit RelayClient(bool background = false);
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
  friend class BackgroundDrain;
};

// Reads (and discards) what the relay sends to `clients`, made with RelayClient(true), on a
// thread of its own, as their people's own machines would: their reading takes no turn from the
// connections on the shared context, whose OKs are being timed. Counts the messages. Stops when
// destroyed.
class BackgroundDrain {
 public:
  explicit BackgroundDrain(const std::vector<RelayClient*>& clients);
  BackgroundDrain(const BackgroundDrain&) = delete;
  BackgroundDrain& operator=(const BackgroundDrain&) = delete;
  ~BackgroundDrain();
  size_t received() const { return received_.load(); }

 private:
  void drain(RelayClient::Impl* conn);

  std::atomic<size_t> received_{0};
  std::thread thread_;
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

// Runs the shared I/O context until `done` answers true or `limit` has passed; false when the
// time ran out.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Sends `frames[c]` (ready ["EVENT", …] texts) on `clients[c]`, keeping at most `window` of
// each connection's events unanswered, until every event has its OK.
PipelineResult publishPipelined(const std::vector<RelayClient*>& clients,
                                const std::vector<std::vector<std::string>>& frames, size_t window);

}  // namespace pairloom::bench
