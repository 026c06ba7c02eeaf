// A small bounded pool of worker threads. Work is admitted in two steps so that the caller can
// learn that the pool is full before it spends anything on a job: reserve a slot, then run the
// job in it (or give the slot back). A full pool refuses at once; it never queues without bound.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pairloom {

// Thread-safe. Copying and moving are disabled.
class WorkerPool {
 public:
  // `workers` threads; at most `workers + queued` jobs running, waiting or reserved at a time.
  WorkerPool(size_t workers, size_t queued);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Same as stop().
  ~WorkerPool();

  // Takes a slot; false when every slot is taken or the pool has stopped.
  bool reserve();
  // Gives back a slot taken by reserve() without running anything in it.
  void release();
  // Runs `job` in a slot taken by reserve(); the slot is free again when the job returns.
  // After stop() the job runs on the caller's thread, so it is never lost.
  void run(std::function<void()> job);
  // reserve() and run() in one; false (and `job` untouched) when the pool is full.
  bool tryRun(std::function<void()>& job);

  // Lets the queued jobs finish, joins the threads. Idempotent.
  void stop();

  // Slots taken now (for tests and benchmarks).
  size_t busy() const;

 private:
  void work();

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  size_t taken_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace pairloom
