#pragma once

#include <functional>

#include "bridge.h"

namespace pairloom {

// Runs `work` on a thread of its own, so a slow command never stalls the window, and hands its
// result to `respond` on the default main context's loop. An exception escaping `work` becomes
// a failure carrying the exception's description. The thread ends once the result is queued;
// if the main loop has already ended by then, the result is dropped. When no thread can be
// started, `respond` gets a failure with the reason before this returns, so call it from the
// main thread.
void runOnWorker(std::function<BridgeResult()> work, Respond respond);

}  // namespace pairloom
