// Range-based set reconciliation (Negentropy protocol version 1, as NIP-77 carries it): two
// sides, each with a set of (created_at, id) items, find which ids only one of them has by
// exchanging fingerprints of ranges and splitting the ranges that differ. Pure: no I/O, no
// threads; the relay answers as the responder, and tests play the initiator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace pairloom::negentropy {

inline constexpr uint8_t kProtocolVersion = 0x61;
inline constexpr size_t kIdSize = 32;
inline constexpr size_t kFingerprintSize = 16;
// A range that differs is split into this many sub-ranges; below twice as many items its ids
// are sent instead.
inline constexpr size_t kBuckets = 16;
// Reserved for the upper bound of the last range.
inline constexpr uint64_t kInfinity = UINT64_MAX;

using Id = std::array<uint8_t, kIdSize>;
using Fingerprint = std::array<uint8_t, kFingerprintSize>;

struct Item {
  uint64_t timestamp = 0;
  Id id{};

  auto operator<=>(const Item&) const = default;
};

// Appends `value` as a varint: base-128 digits, most significant first, the high bit set on
// every byte but the last.
void putVarint(std::string& out, uint64_t value);
// Reads a varint from the front of `in` and advances past it; false when it is cut short or
// does not fit in 64 bits.
bool getVarint(std::string_view& in, uint64_t& value);

// SHA-256 of (the sum of the ids as little-endian 256-bit numbers, mod 2^256, little-endian) and
// varint(count), cut to 16 bytes.
Fingerprint fingerprint(const Item* begin, const Item* end);

// Sorts `items` by (timestamp, id) and drops repeats, as both sides must.
void seal(std::vector<Item>& items);

// Both sides of one reconciliation over a sealed item set. The responder answers each message;
// the initiator opens with initiate() and reads the answers, collecting the ids it has that the
// other side lacks, and those it lacks. `frameSizeLimit` (0: none) bounds each message it
// writes; what does not fit is left as one fingerprint for the next round.
class Reconciler {
 public:
  Reconciler(const std::vector<Item>& items, bool initiator, size_t frameSizeLimit = 0);

  // The initiator's first message.
  std::string initiate();

  // Reads one message of the other side and gives the answer, or why the message is malformed.
  // For the initiator the answer is empty once the reconciliation is complete (a message never
  // is: it starts with the version). A message of another protocol version gets the one-byte
  // answer naming ours.
  Result<std::string> reconcile(std::string_view message);

  // Initiator only: ids found so far that only this side has, and that only the other side has.
  const std::vector<Id>& have() const { return have_; }
  const std::vector<Id>& need() const { return need_; }

 private:
  struct Bound {
    uint64_t timestamp = 0;
    Id prefix{};  // zero-padded
    size_t prefixLength = 0;
  };
  class Writer;

  size_t lowerIndex(size_t from, const Bound& bound) const;
  void splitRange(Writer& out, size_t lower, size_t upper, const Bound& upperBound) const;
  static Bound minimalBound(const Item& previous, const Item& next);
  static bool less(const Item& item, const Bound& bound);
  static bool boundLess(const Bound& a, const Bound& b);

  const std::vector<Item>& items_;
  bool initiator_;
  size_t frameSizeLimit_;
  std::vector<Id> have_;
  std::vector<Id> need_;
};

// Lower-case hex of bytes, and back (false on odd length or a character outside 0-9a-fA-F).
std::string toHexString(std::string_view bytes);
bool fromHexString(std::string_view hex, std::string& bytes);

}  // namespace pairloom::negentropy
