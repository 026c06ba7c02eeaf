#include "agent/agent_pool.h"

namespace pairloom {

WorkerPool::WorkerPool(size_t workers, size_t queued) : capacity_(workers + queued) {
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::reserve() {
  std::lock_guard lock(mutex_);
  if (stopping_ || taken_ >= capacity_) return false;
  ++taken_;
  return true;
}

void WorkerPool::release() {
  std::lock_guard lock(mutex_);
  --taken_;
}

void WorkerPool::run(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      ready_.notify_one();
      return;
    }
  }
  job();
  release();
}

bool WorkerPool::tryRun(std::function<void()>& job) {
  if (!reserve()) return false;
  run(std::move(job));
  return true;
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

size_t WorkerPool::busy() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
    release();
  }
}

}  // namespace pairloom
