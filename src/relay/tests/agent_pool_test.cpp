#include "agent/agent_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace pairloom {
namespace {

TEST(WorkerPoolTest, AFullPoolRefusesAtOnceAndFreesSlotsAsJobsEnd) {
  WorkerPool pool(1, 1);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> ran{0};
  std::function<void()> blocked = [open, &ran] {
    open.wait();
    ++ran;
  };
  std::function<void()> queued = [&ran] { ++ran; };
  std::function<void()> refused = [&ran] { ran += 100; };
  ASSERT_TRUE(pool.tryRun(blocked));
  ASSERT_TRUE(pool.tryRun(queued));
  EXPECT_FALSE(pool.tryRun(refused));
  EXPECT_FALSE(pool.reserve());
  EXPECT_TRUE(refused) << "a refused job is left with the caller";
  EXPECT_EQ(pool.busy(), 2u);

  gate.set_value();
  pool.stop();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(pool.busy(), 0u);
  EXPECT_FALSE(pool.reserve()) << "a stopped pool takes nothing new";
}

TEST(WorkerPoolTest, AReservedSlotCanBeGivenBack) {
  WorkerPool pool(1, 0);
  ASSERT_TRUE(pool.reserve());
  EXPECT_FALSE(pool.reserve());
  pool.release();
  ASSERT_TRUE(pool.reserve());
  std::promise<int> done;
  pool.run([&done] { done.set_value(7); });
  EXPECT_EQ(done.get_future().get(), 7);
}

TEST(WorkerPoolTest, StopLetsQueuedJobsFinish) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(1, 8);
    for (int i = 0; i < 8; ++i) {
      std::function<void()> job = [&ran] { ++ran; };
      ASSERT_TRUE(pool.tryRun(job));
    }
  }
  EXPECT_EQ(ran, 8);
}

}  // namespace
}  // namespace pairloom
