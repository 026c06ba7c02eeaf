#include "signature_check.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pairloom {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <std::size_t N>
std::optional<std::array<unsigned char, N>> fromHex(const std::string& text) {
  if (text.size() != 2 * N) return std::nullopt;
  std::array<unsigned char, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) {
    const int high = hexDigit(text[2 * i]);
    const int low = hexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return bytes;
}

struct Item {
  std::array<unsigned char, 32> id;
  std::array<unsigned char, 32> pubkey;
  std::array<unsigned char, 64> sig;
};

// The field `name` of item `index` as N bytes, or the failure text.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> field(const Json& item, const char* name,
                                                  std::size_t index, std::string& error) {
  const auto found = item.find(name);
  std::optional<std::array<unsigned char, N>> bytes;
  if (found != item.end() && found->is_string()) {
    bytes = fromHex<N>(found->get_ref<const std::string&>());
  }
  if (!bytes) {
    error = "items[" + std::to_string(index) + "]." + name + " must be " + std::to_string(2 * N) +
            " hex digits";
  }
  return bytes;
}

// Verification needs no precomputed tables in this library version: the static context serves
// every thread at once.
bool verify(const Item& item) {
  const secp256k1_context* context = secp256k1_context_static;
  secp256k1_xonly_pubkey key;
  if (!secp256k1_xonly_pubkey_parse(context, &key, item.pubkey.data())) return false;
  return secp256k1_schnorrsig_verify(context, item.sig.data(), item.id.data(), item.id.size(),
                                     &key) == 1;
}

}  // namespace

BridgeResult verifySignatures(const Json& items) {
  if (!items.is_array()) return {false, "argument items must be an array"};
  if (items.size() > kMaxSignatureItems) {
    return {false, "argument items must hold at most " + std::to_string(kMaxSignatureItems) +
                       " entries, not " + std::to_string(items.size())};
  }
  // Every item is read before any is checked: a call with one bad item fails whole, so the
  // page never takes half an answer for a full one.
  std::vector<Item> parsed;
  parsed.reserve(items.size());
  std::string error;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    if (!item.is_object()) return {false, "items[" + std::to_string(i) + "] must be an object"};
    const auto id = field<32>(item, "id", i, error);
    if (!id) return {false, error};
    const auto pubkey = field<32>(item, "pubkey", i, error);
    if (!pubkey) return {false, error};
    const auto sig = field<64>(item, "sig", i, error);
    if (!sig) return {false, error};
    parsed.push_back({*id, *pubkey, *sig});
  }
  Json answers = Json::array();
  for (const Item& item : parsed) answers.push_back(verify(item));
  return {true, std::move(answers)};
}

}  // namespace pairloom
