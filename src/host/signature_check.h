#pragma once

#include <cstddef>

#include "bridge.h"

namespace pairloom {

// The most signatures one call may carry: a page's replay sends a few thousand in calls of this
// size, and one call stays a few tens of milliseconds of work.
inline constexpr std::size_t kMaxSignatureItems = 1000;

// BIP-340 checks of `items`, a JSON array of {"id", "pubkey", "sig"} (64, 64 and 128 hex digits;
// the id is the signed 32-byte message). Answers one boolean per item, in order: false for a
// key that is not on the curve or a signature that fails. A call that is not of this shape, or
// holds more than kMaxSignatureItems items, fails as a whole with what is wrong. Thread-safe.
BridgeResult verifySignatures(const Json& items);

}  // namespace pairloom
