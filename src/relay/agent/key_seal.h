// Sealing a secret value (the model provider's key) for storage: AES-256-GCM under a key derived
// with HKDF-SHA256 from the server's secret setting. Whoever reads the database file alone learns
// nothing about the value; changing the server secret makes stored values unreadable.
#pragma once

#include <string>
#include <string_view>

#include "status.h"

namespace pairloom {

// Thread-safe; holds only the derived key.
class KeySeal {
 public:
  // `serverSecret` must not be empty.
  explicit KeySeal(std::string_view serverSecret);

  // Version byte, 12-byte random nonce, ciphertext, 16-byte tag. Fails only when OpenSSL does.
  Result<std::string> seal(std::string_view plain) const;
  // The plain value; fails when `sealed` was not made by seal() under the same secret or was
  // altered.
  Result<std::string> open(std::string_view sealed) const;

 private:
  unsigned char key_[32];
};

}  // namespace pairloom
