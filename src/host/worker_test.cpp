#include "worker.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "commands/tests/test_support.h"

namespace pairloom {
namespace {

// Runs `work` through runOnWorker and turns the default main context until the answer arrives
// (bounded by a 20 s guard), noting which threads did what.
struct WorkerRun {
  std::optional<BridgeResult> result;
  std::thread::id workThread;
  std::thread::id answerThread;
};

WorkerRun runAndWait(std::function<BridgeResult()> work) {
  WorkerRun run;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  runOnWorker(
      [&run, work] {
        run.workThread = std::this_thread::get_id();
        return work();
      },
      [&run, loop](BridgeResult result) {
        run.answerThread = std::this_thread::get_id();
        run.result = std::move(result);
        g_main_loop_quit(loop);
      });
  const guint guard = g_timeout_add_seconds(
      20,
      [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  if (run.result) g_source_remove(guard);
  g_main_loop_unref(loop);
  return run;
}

TEST(RunOnWorker, WorksOffTheMainThreadAndAnswersOnIt) {
  const WorkerRun run = runAndWait([] { return BridgeResult{true, "done"}; });
  ASSERT_TRUE(run.result.has_value());
  EXPECT_TRUE(run.result->ok);
  EXPECT_EQ(run.result->value, "done");
  EXPECT_NE(run.workThread, std::this_thread::get_id());
  EXPECT_EQ(run.answerThread, std::this_thread::get_id());
}

TEST(RunOnWorker, TurnsAnEscapingExceptionIntoAFailure) {
  const WorkerRun run = runAndWait([]() -> BridgeResult { throw std::runtime_error("pool gone"); });
  ASSERT_TRUE(run.result.has_value());
  EXPECT_FALSE(run.result->ok);
  EXPECT_EQ(run.result->value, "pool gone");
}

using pairloom::testing::ThreadStartsFail;

TEST(RunOnWorker, AnswersAtOnceWhenNoThreadStarts) {
  bool worked = false;
  std::optional<BridgeResult> result;
  {
    ThreadStartsFail noThreads;
    ASSERT_THROW(std::thread([] {}).join(), std::system_error);
    runOnWorker(
        [&worked] {
          worked = true;
          return BridgeResult{true, "done"};
        },
        [&result](BridgeResult r) { result = std::move(r); });
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->value, "Resource temporarily unavailable");
  EXPECT_FALSE(worked);
}

}  // namespace
}  // namespace pairloom
