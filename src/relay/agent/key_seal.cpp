#include "agent/key_seal.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace pairloom {
namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// Binds a sealed value to what it is, so that it cannot be passed off as another sealed field.
constexpr std::string_view kContext = "pairloom model provider key";

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

KeySeal::KeySeal(std::string_view serverSecret) {
  std::memset(key_, 0, sizeof key_);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  size_t length = sizeof key_;
  static const unsigned char salt[] = "pairloom agent configuration";
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) > 0 &&
            EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt, sizeof salt - 1) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx.get(),
                                       reinterpret_cast<const unsigned char*>(serverSecret.data()),
                                       static_cast<int>(serverSecret.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx.get(),
                                        reinterpret_cast<const unsigned char*>(kContext.data()),
                                        static_cast<int>(kContext.size())) > 0 &&
            EVP_PKEY_derive(ctx.get(), key_, &length) > 0;
  // A key of zeros would seal with a known key: refuse to start instead.
  if (!ok) throw std::runtime_error("HKDF-SHA256 is not available");
}

Result<std::string> KeySeal::seal(std::string_view plain) const {
  unsigned char nonce[kNonceBytes];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Status::error("no random bytes for a nonce");
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(1 + kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  bytes[0] = kVersion;
  std::memcpy(bytes + 1, nonce, kNonceBytes);
  int written = 0;
  int aadWritten = 0;
  int finalWritten = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_, nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &aadWritten,
                              reinterpret_cast<const unsigned char*>(kContext.data()),
                              static_cast<int>(kContext.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), bytes + 1 + kNonceBytes, &written,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), bytes + 1 + kNonceBytes + written, &finalWritten) ==
                1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                                bytes + 1 + kNonceBytes + plain.size()) == 1;
  if (!ok) return Status::error("AES-256-GCM sealing failed");
  return out;
}

Result<std::string> KeySeal::open(std::string_view sealed) const {
  if (sealed.size() < 1 + kNonceBytes + kTagBytes || sealed[0] != kVersion) {
    return Status::error("not a sealed value of this version");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t cipherBytes = sealed.size() - 1 - kNonceBytes - kTagBytes;
  std::string plain(cipherBytes, '\0');
  unsigned char tag[kTagBytes];
  std::memcpy(tag, bytes + 1 + kNonceBytes + cipherBytes, kTagBytes);
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int written = 0;
  int aadWritten = 0;
  int finalWritten = 0;
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_, bytes + 1) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &aadWritten,
                        reinterpret_cast<const unsigned char*>(kContext.data()),
                        static_cast<int>(kContext.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        bytes + 1 + kNonceBytes, static_cast<int>(cipherBytes)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written,
                          &finalWritten) == 1;
  if (!ok) return Status::error("sealed under another secret, or altered");
  return plain;
}

}  // namespace pairloom
