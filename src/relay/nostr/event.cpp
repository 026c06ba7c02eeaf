#include "nostr/event.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "nostr/search_text.h"

namespace pairloom {
namespace {

using nlohmann::json;

// Standard JSON escapes with every other byte verbatim, as NIP-01 requires: the same text as
// nlohmann's dump() without ensure_ascii, written straight from the strings instead of through a
// JSON tree built for every event twice (once for `raw`, once for the id).
void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void appendTags(std::string& out, const std::vector<std::vector<std::string>>& tags) {
  out += '[';
  for (size_t t = 0; t < tags.size(); ++t) {
    if (t) out += ',';
    out += '[';
    for (size_t i = 0; i < tags[t].size(); ++i) {
      if (i) out += ',';
      appendJsonString(out, tags[t][i]);
    }
    out += ']';
  }
  out += ']';
}

size_t tagsSize(const std::vector<std::vector<std::string>>& tags) {
  size_t size = 2;
  for (const auto& tag : tags) {
    size += 3;
    for (const auto& item : tag) size += item.size() + 3;
  }
  return size;
}

// Parsing an x-only key costs a square root, about a seventh of a verification; one connection
// sends many events under the same key, so each thread keeps the keys it parsed lately.
const secp256k1_xonly_pubkey* parsedKey(const std::array<uint8_t, 32>& key) {
  struct Slot {
    bool used = false;
    std::array<uint8_t, 32> key{};
    secp256k1_xonly_pubkey parsed;
  };
  static thread_local std::array<Slot, 256> slots;
  Slot& slot = slots[key[0]];
  if (slot.used && slot.key == key) return &slot.parsed;
  if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &slot.parsed, key.data())) {
    slot.used = false;
    return nullptr;
  }
  slot.used = true;
  slot.key = key;
  return &slot.parsed;
}

}  // namespace

const std::string* Event::firstTagValue(std::string_view name) const {
  for (const auto& tag : tags) {
    if (tag.size() >= 2 && tag[0] == name) return &tag[1];
  }
  return nullptr;
}

bool Event::hasTag(std::string_view name) const {
  for (const auto& tag : tags) {
    if (!tag.empty() && tag[0] == name) return true;
  }
  return false;
}

bool readInteger(const json& value, int64_t& out) {
  if (value.is_number_unsigned()) {
    auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  if (value.is_number_integer()) {
    out = value.get<int64_t>();
    return true;
  }
  return false;
}

namespace {

// Reads the event from `value`; with a mutable `value` its strings are moved out rather than
// copied, once every field has passed its check (a refusal still reads the id from `value`).
template <typename Json>
bool readEvent(Json& value, Event& out, std::string& error) {
  if (!value.is_object()) {
    error = "invalid: event must be an object";
    return false;
  }
  auto field = [&](const char* name) -> Json* {
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
  };
  auto take = [](Json& item, std::string& into) {
    if constexpr (std::is_const_v<Json>) {
      into = item.template get_ref<const std::string&>();
    } else {
      into = std::move(item.template get_ref<std::string&>());
    }
  };
  Json* id = field("id");
  Json* pubkey = field("pubkey");
  Json* createdAt = field("created_at");
  Json* kind = field("kind");
  Json* tags = field("tags");
  Json* content = field("content");
  Json* sig = field("sig");
  if (!id || !id->is_string() || !isLowerHex(id->template get_ref<const std::string&>(), 64)) {
    error = "invalid: id must be 64 lower-case hex digits";
    return false;
  }
  if (!pubkey || !pubkey->is_string() ||
      !isLowerHex(pubkey->template get_ref<const std::string&>(), 64)) {
    error = "invalid: pubkey must be 64 lower-case hex digits";
    return false;
  }
  if (!sig || !sig->is_string() || !isLowerHex(sig->template get_ref<const std::string&>(), 128)) {
    error = "invalid: sig must be 128 lower-case hex digits";
    return false;
  }
  if (!createdAt || !readInteger(*createdAt, out.createdAt) || out.createdAt < 0) {
    error = "invalid: created_at must be a non-negative integer";
    return false;
  }
  if (!kind || !readInteger(*kind, out.kind) || out.kind < 0 || out.kind > 65535) {
    error = "invalid: kind must be an integer from 0 to 65535";
    return false;
  }
  if (!content || !content->is_string()) {
    error = "invalid: content must be a string";
    return false;
  }
  bool tagsValid =
      tags && tags->is_array() && std::all_of(tags->begin(), tags->end(), [](const json& tag) {
        return tag.is_array() && std::all_of(tag.begin(), tag.end(),
                                             [](const json& item) { return item.is_string(); });
      });
  if (!tagsValid) {
    error = "invalid: tags must be a list of lists of strings";
    return false;
  }
  // A NUL ends a PostgreSQL text parameter, so the two stores would index such a value apart;
  // no tag of ours holds any control character.
  bool tagsPlain = std::all_of(tags->begin(), tags->end(), [](const json& tag) {
    return std::all_of(tag.begin(), tag.end(), [](const json& item) {
      const auto& text = item.get_ref<const std::string&>();
      return std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      });
    });
  });
  if (!tagsPlain) {
    error = "invalid: a tag holds a control character";
    return false;
  }
  out.tags.clear();
  out.tags.resize(tags->size());
  size_t t = 0;
  for (auto& tag : *tags) {
    std::vector<std::string>& items = out.tags[t++];
    items.resize(tag.size());
    size_t i = 0;
    for (auto& item : tag) take(item, items[i++]);
  }
  take(*id, out.id);
  take(*pubkey, out.pubkey);
  take(*content, out.content);
  take(*sig, out.sig);
  refreshRaw(out);
  return true;
}

}  // namespace

Result<Event> parseEvent(const json& value) {
  Event out;
  std::string error;
  if (!readEvent(value, out, error)) return Status::error(std::move(error));
  return out;
}

Result<Event> parseEvent(json&& value) {
  Event out;
  std::string error;
  if (!readEvent(value, out, error)) return Status::error(std::move(error));
  return out;
}

void refreshRaw(Event& event) {
  std::string raw;
  raw.reserve(event.content.size() + tagsSize(event.tags) + 320);
  raw += "{\"id\":\"";
  raw += event.id;
  raw += "\",\"pubkey\":\"";
  raw += event.pubkey;
  raw += "\",\"created_at\":";
  raw += std::to_string(event.createdAt);
  raw += ",\"kind\":";
  raw += std::to_string(event.kind);
  raw += ",\"tags\":";
  appendTags(raw, event.tags);
  raw += ",\"content\":";
  appendJsonString(raw, event.content);
  raw += ",\"sig\":\"";
  raw += event.sig;
  raw += "\"}";
  event.raw = std::move(raw);
  event.searchText = isSearchableCard(event) ? cardSearchText(event) : std::string();
}

std::string idPreimage(const Event& event) {
  std::string text;
  text.reserve(event.content.size() + tagsSize(event.tags) + 128);
  text += "[0,\"";
  text += event.pubkey;
  text += "\",";
  text += std::to_string(event.createdAt);
  text += ',';
  text += std::to_string(event.kind);
  text += ',';
  appendTags(text, event.tags);
  text += ',';
  appendJsonString(text, event.content);
  text += ']';
  return text;
}

std::string computeId(const Event& event) {
  std::string preimage = idPreimage(event);
  std::array<uint8_t, 32> hash{};
  SHA256(reinterpret_cast<const uint8_t*>(preimage.data()), preimage.size(), hash.data());
  return toHex(hash.data(), hash.size());
}

bool verifyEvent(const Event& event) {
  return computeId(event) == event.id && verifySchnorr(event.id, event.pubkey, event.sig);
}

bool verifySchnorr(std::string_view idHex, std::string_view pubkeyHex, std::string_view sigHex) {
  std::array<uint8_t, 32> id{};
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 64> sig{};
  if (!fromLowerHex(idHex, id.data(), 32) || !fromLowerHex(pubkeyHex, key.data(), 32) ||
      !fromLowerHex(sigHex, sig.data(), 64)) {
    return false;
  }
  const secp256k1_xonly_pubkey* pubkey = parsedKey(key);
  if (!pubkey) return false;
  // Verification needs no precomputed tables, so the static context is safe to share.
  return secp256k1_schnorrsig_verify(secp256k1_context_static, sig.data(), id.data(), 32, pubkey) ==
         1;
}

bool signEvent(Event& event, const uint8_t secretKey[32]) {
  return signEvent(event, secretKey, RAND_bytes);
}

bool signEvent(Event& event, const uint8_t secretKey[32], RandomBytes randomBytes) {
  static secp256k1_context* context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_keypair keypair;
  if (!secp256k1_keypair_create(context, &keypair, secretKey)) return false;
  secp256k1_xonly_pubkey pubkey;
  std::array<uint8_t, 32> key{};
  if (!secp256k1_keypair_xonly_pub(context, &pubkey, nullptr, &keypair) ||
      !secp256k1_xonly_pubkey_serialize(context, key.data(), &pubkey)) {
    return false;
  }
  // The nonce's extra randomness guards the key against faults and side channels; without it
  // nothing is signed. A failed generator may have written anything, so its bytes are not used.
  std::array<uint8_t, 32> aux{};
  if (randomBytes(aux.data(), static_cast<int>(aux.size())) != 1) {
    OPENSSL_cleanse(&keypair, sizeof keypair);
    return false;
  }
  Event signedEvent = event;
  signedEvent.pubkey = toHex(key.data(), 32);
  signedEvent.id = computeId(signedEvent);
  std::array<uint8_t, 32> id{};
  fromLowerHex(signedEvent.id, id.data(), 32);
  std::array<uint8_t, 64> sig{};
  bool signedOk =
      secp256k1_schnorrsig_sign32(context, sig.data(), id.data(), &keypair, aux.data()) == 1;
  OPENSSL_cleanse(&keypair, sizeof keypair);
  OPENSSL_cleanse(aux.data(), aux.size());
  if (!signedOk) return false;
  signedEvent.sig = toHex(sig.data(), 64);
  event = std::move(signedEvent);
  refreshRaw(event);
  return true;
}

bool isSearchableCard(const Event& event) {
  return event.kind == kKindCard && !event.hasTag("deleted");
}

std::string cardSearchText(const Event& event) {
  std::string text;
  if (const std::string* name = event.firstTagValue("name")) text += *name;
  text += ' ';
  text += event.content;
  for (const auto& tag : event.tags) {
    if (tag.size() >= 2 && tag[0] == "t") {
      text += ' ';
      text += tag[1];
    }
  }
  return indexText(text);
}

}  // namespace pairloom
