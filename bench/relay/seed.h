// Signed events for the benchmarks and the databases they start from. Everything is generated
// from fixed seeds, so two runs measure the same data.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "nostr/event.h"

namespace pairloom::bench {

struct Key {
  std::array<uint8_t, 32> secret{};
  std::string pubkey;  // 64 lower-case hex digits
};

// `count` distinct key pairs drawn from `seed`.
std::vector<Key> makeKeys(size_t count, uint64_t seed);

// Signs `events[i]` with `signers[i]` (fills id, pubkey, sig and raw), spread over all cores.
void signAll(std::vector<Event>& events, const std::vector<const Key*>& signers);

// Base64 text of `length` characters, the shape of an encrypted payload.
std::string randomBase64(std::mt19937_64& rng, size_t length);

// An unsigned kind 4444 event from `from` to `to` at `createdAt` with a payload-like content.
Event directMessage(const Key& from, const std::string& to, int64_t createdAt,
                    std::mt19937_64& rng);

// A direct-message history: `perSide` messages to `owner` and `perSide` from `owner`, with 50
// peers, and `noise` messages among other keys; all signed, created over the last 30 days.
std::vector<Event> dmHistory(const Key& owner, size_t perSide, size_t noise, uint64_t seed);

// An unsigned card of `author` with a random name, introduction and skill tags.
Event card(const Key& author, int64_t createdAt, std::mt19937_64& rng);

// `count` signed cards of distinct authors, with mixed Chinese and English names,
// introductions and skill tags.
std::vector<Event> cards(size_t count, uint64_t seed);

// Search texts a plaza user types: single skills, two-character Chinese terms, and pairs.
const std::vector<std::string>& plazaQueries();

// Commits `events` through the relay's own store into the database at `path` (created when
// missing). Returns how many were stored; -1 when the database cannot be opened.
int64_t seedStore(const std::filesystem::path& path, std::vector<Event> events);

// Seconds since the epoch.
int64_t nowSeconds();

}  // namespace pairloom::bench
