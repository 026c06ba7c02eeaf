// The largest direct message our client can produce, derived from the client's text limits and
// the NIP-44 padding, so that the relay stores nothing larger: a stranger's junk of 64 KiB a
// message would otherwise fill a person's replay with a few hundred events.
#pragma once

#include <cstddef>
#include <optional>

#include "nostr/event.h"
#include "nostr/refusal.h"

namespace pairloom {

namespace client_limits {
// The client's limits in code points (its Limits table): name, introduction, chat text, skill
// tags and the length of one tag.
inline constexpr size_t kName = 40;
inline constexpr size_t kIntro = 2000;
inline constexpr size_t kChat = 2000;
inline constexpr size_t kSkills = 8;
inline constexpr size_t kSkill = 24;
}  // namespace client_limits

// Bytes of JSON text one code point can take: a control character or a lone surrogate is written
// as \uXXXX; every other character takes at most 4 bytes of UTF-8.
inline constexpr size_t kJsonBytesPerChar = 6;
// A JavaScript number as JSON writes it, at its longest ("-1.7976931348623157e+308").
inline constexpr size_t kJsonNumberBytes = 24;

// The plaintext of the largest chat payload: {"t":"chat","text":…,"ms":…}.
inline constexpr size_t kMaxChatPayloadBytes = sizeof(R"({"t":"chat","text":"","ms":})") - 1 +
                                               client_limits::kChat * kJsonBytesPerChar +
                                               kJsonNumberBytes;
// The plaintext of the largest hello or accept, which carries the sender's whole card.
inline constexpr size_t kMaxCardPayloadBytes =
    sizeof(R"({"t":"accept","name":"","intro":"","skills":[]})") - 1 +
    (client_limits::kName + client_limits::kIntro) * kJsonBytesPerChar +
    client_limits::kSkills * (2 + client_limits::kSkill * kJsonBytesPerChar) +
    (client_limits::kSkills - 1);

// NIP-44 version 2: the padded length of a plaintext of `length` bytes.
constexpr size_t nip44PaddedLength(size_t length) {
  if (length <= 32) return 32;
  size_t nextPower = 1;
  while (nextPower < length) nextPower <<= 1;
  size_t chunk = nextPower <= 256 ? 32 : nextPower / 8;
  return chunk * ((length - 1) / chunk + 1);
}

// NIP-44 version 2: the base64 length of the payload for a plaintext of `length` bytes (version
// byte, nonce, length prefix, padded text, MAC).
constexpr size_t nip44PayloadLength(size_t length) {
  size_t bytes = 1 + 32 + 2 + nip44PaddedLength(length) + 32;
  return 4 * ((bytes + 2) / 3);
}

// The longest `content` of a direct message that the relay stores.
inline constexpr size_t kMaxDirectMessageContentBytes = nip44PayloadLength(
    kMaxChatPayloadBytes > kMaxCardPayloadBytes ? kMaxChatPayloadBytes : kMaxCardPayloadBytes);

// The longest stored direct message as a whole: the content, one "p" tag and the fixed fields.
inline constexpr size_t kMaxDirectMessageEventBytes = kMaxDirectMessageContentBytes + 512;

// The refusal for a direct message whose content our client could not have produced; nullopt for
// anything else.
std::optional<Refusal> directMessageSizeRefusal(const Event& event);

}  // namespace pairloom
