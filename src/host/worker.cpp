#include "worker.h"

#include <glib.h>

#include <exception>
#include <memory>
#include <thread>
#include <utility>

namespace pairloom {
namespace {

struct Delivery {
  Respond respond;
  BridgeResult result;
};

gboolean deliver(gpointer data) {
  auto* delivery = static_cast<Delivery*>(data);
  delivery->respond(std::move(delivery->result));
  return G_SOURCE_REMOVE;
}

void release(gpointer data) { delete static_cast<Delivery*>(data); }

}  // namespace

void runOnWorker(std::function<BridgeResult()> work, Respond respond) {
  // Shared with the thread, so the answer is still at hand when the thread cannot be started.
  std::shared_ptr<Respond> answer;
  try {
    answer = std::make_shared<Respond>(std::move(respond));
    std::thread([work = std::move(work), answer]() mutable {
      BridgeResult result{false, nullptr};
      try {
        result = work();
      } catch (const std::exception& failure) {
        result = {false, failure.what()};
      } catch (...) {
        result = {false, "the command's worker failed"};
      }
      // An idle source always runs on the thread that turns the default context, unlike
      // g_main_context_invoke, which runs the callback right here whenever the context is free.
      g_idle_add_full(G_PRIORITY_DEFAULT, deliver,
                      new Delivery{std::move(*answer), std::move(result)}, release);
    }).detach();
  } catch (const std::exception& failure) {
    // Called from a signal handler on the main thread: nothing may escape, and the page still
    // gets its answer.
    (answer ? *answer : respond)({false, failure.what()});
  }
}

}  // namespace pairloom
