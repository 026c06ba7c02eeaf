#include "live/fanout.h"

namespace pairloom {

void Fanout::push(std::shared_ptr<const Event> event, std::function<void()> after) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(event), std::move(after)});
    backlog_.fetch_add(1, std::memory_order_relaxed);
    if (scheduled_) return;
    scheduled_ = true;
  }
  schedule_([this] { run(); });
}

void Fanout::run() {
  std::vector<Item> taking;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        scheduled_ = false;
        return;
      }
      taking.swap(queue_);
    }
    for (Item& item : taking) {
      hub_.publish(item.event);
      if (item.after) item.after();
      backlog_.fetch_sub(1, std::memory_order_relaxed);
    }
    taking.clear();
  }
}

}  // namespace pairloom
