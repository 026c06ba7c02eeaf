// Fixed signing keys for the relay's tests: key n is the secret 0…0n, its public key derived by
// signing an event with it, so each test names its authors by small numbers.
#pragma once

#include <cstdint>
#include <string>

#include "nostr/event.h"

namespace pairloom {

struct Key {
  uint8_t sk[32] = {};
  std::string pk;
};

inline Key makeKey(uint8_t n) {
  Key k;
  k.sk[31] = n;
  Event probe;
  signEvent(probe, k.sk);
  k.pk = probe.pubkey;
  return k;
}

}  // namespace pairloom
