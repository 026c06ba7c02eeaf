// Live delivery of stored events, off the writer and the network threads. Events reach the hub
// in the order they were pushed, each followed by what its author waits for (the OK), on one
// thread; a whole commit's events take one scheduled run rather than one each. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "live/hub.h"

namespace pairloom {

class Fanout {
 public:
  // Runs a task later on the fan-out thread (one thread: runs never overlap).
  using Schedule = std::function<void(std::function<void()>)>;

  // `hub` must outlive the fan-out and whatever it scheduled.
  Fanout(Hub& hub, Schedule schedule) : hub_(hub), schedule_(std::move(schedule)) {}

  // From any thread: publishes `event` in the hub, then runs `after` (may be empty), both on the
  // fan-out thread. `after` must not block.
  void push(std::shared_ptr<const Event> event, std::function<void()> after);

  // Events pushed and not yet matched. New live subscriptions are refused while it is long, so
  // that a crowd of subscribers cannot grow it without end; a push never waits for it.
  size_t backlog() const { return backlog_.load(std::memory_order_relaxed); }

 private:
  struct Item {
    std::shared_ptr<const Event> event;
    std::function<void()> after;
  };
  void run();

  Hub& hub_;
  const Schedule schedule_;
  std::mutex mutex_;
  std::vector<Item> queue_;
  // A run is scheduled or under way: it takes what is pushed meanwhile.
  bool scheduled_ = false;
  std::atomic<size_t> backlog_{0};
};

}  // namespace pairloom
