/*
 * Finds which ids two sorted item sets do not share by trading messages that cover the key space
 * from zero upwards as consecutive ranges. A message is a version byte followed by ranges, each an
 * upper bound, a mode (0 skip, 1 fingerprint, 2 id list) and that mode's payload. The reading side
 * maps each bound to an index in its own items, compares, and passes its answer for the range to a
 * writer that keeps the same order. Timestamps travel as differences, so reader and writer each
 * carry their own last timestamp through a message.
 */
#include "nostr/negentropy.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "hex.h"

namespace pairloom::negentropy {

// Digits come out least significant first, so they are buffered and written back to front. For 300
// the buffer holds 44, 2 and the output is 0x82 0x2c. Zero still takes one byte because the loop
// body runs once, and 64 bits need at most ten digits of seven bits.
void putVarint(std::string& out, uint64_t value) {
  char digits[10];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>(value & 0x7f);
    value >>= 7;
  } while (value != 0);
  while (n > 1) out += static_cast<char>(digits[--n] | 0x80);
  out += digits[0];
}

bool getVarint(std::string_view& in, uint64_t& value) {
  value = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    auto byte = static_cast<uint8_t>(in[i]);
    // Tested before the shift, which would otherwise push high bits out. On either failure `in` is
    // not advanced, while `value` may hold a partial number.
    if (value > (UINT64_MAX >> 7)) return false;
    value = (value << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) {
      in.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

Fingerprint fingerprint(const Item* begin, const Item* end) {
  // The sum mod 2^256 of little-endian numbers: bytes added from the least significant up.
  uint8_t sum[kIdSize] = {};
  for (const Item* item = begin; item != end; ++item) {
    // Each step adds at most 255 + 255 + 1 = 511, so the carry is 0 or 1. The carry out of the
    // last byte is dropped, which is the reduction mod 2^256. Addition makes the result
    // independent of item order.
    unsigned carry = 0;
    for (size_t i = 0; i < kIdSize; ++i) {
      unsigned total = sum[i] + item->id[i] + carry;
      sum[i] = static_cast<uint8_t>(total);
      carry = total >> 8;
    }
  }
  std::string input(reinterpret_cast<const char*>(sum), kIdSize);
  putVarint(input, static_cast<uint64_t>(end - begin));
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(input.data()), input.size(), digest);
  Fingerprint out;
  std::memcpy(out.data(), digest, kFingerprintSize);
  return out;
}

void seal(std::vector<Item>& items) {
  // The sort must come first: unique removes only adjacent repeats. The binary search in
  // lowerIndex also relies on this order.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

// Writes one message: ranges in ascending order, timestamps as deltas from the previous one
// written, consecutive skipped ranges folded into one and a trailing skip left implicit.
class Reconciler::Writer {
 public:
  Writer() { out_ += static_cast<char>(kProtocolVersion); }

  // The range from the last bound written up to `bound` needs no further work.
  void skip(const Bound& bound) {
    // Overwriting the pending bound is enough to merge skips, because a range begins where the one
    // before it ended. Nothing is written until a range with content follows.
    pendingSkip_ = bound;
    skipping_ = true;
  }
  void fingerprintRange(const Bound& bound, const Fingerprint& fp) {
    flushSkip();
    putBound(bound);
    putVarint(out_, 1);
    out_.append(reinterpret_cast<const char*>(fp.data()), fp.size());
  }
  void idList(const Bound& bound, const Item* begin, const Item* end) {
    flushSkip();
    putBound(bound);
    putVarint(out_, 2);
    putVarint(out_, static_cast<uint64_t>(end - begin));
    for (const Item* item = begin; item != end; ++item) {
      out_.append(reinterpret_cast<const char*>(item->id.data()), kIdSize);
    }
  }
  size_t size() const { return out_.size(); }
  // Only the version byte: the sender has nothing left to ask.
  bool empty() const { return out_.size() == 1; }
  std::string take() { return std::move(out_); }

 private:
  void flushSkip() {
    if (!skipping_) return;
    skipping_ = false;
    putBound(pendingSkip_);
    putVarint(out_, 0);
  }
  // Zero on the wire stands for infinity, so finite differences are shifted up by one: after
  // timestamp 100, a bound at 105 is written as 6. Bounds must arrive in ascending order, since
  // the subtraction is unsigned.
  void putBound(const Bound& bound) {
    if (bound.timestamp == kInfinity) {
      putVarint(out_, 0);
    } else {
      putVarint(out_, 1 + (bound.timestamp - lastTimestamp_));
      lastTimestamp_ = bound.timestamp;
    }
    putVarint(out_, bound.prefixLength);
    out_.append(reinterpret_cast<const char*>(bound.prefix.data()), bound.prefixLength);
  }

  std::string out_;
  uint64_t lastTimestamp_ = 0;
  Bound pendingSkip_;
  bool skipping_ = false;
};

// The item vector is held by reference, so it must outlive the reconciler and stay sealed and
// unchanged while messages are exchanged.
Reconciler::Reconciler(const std::vector<Item>& items, bool initiator, size_t frameSizeLimit)
    : items_(items), initiator_(initiator), frameSizeLimit_(frameSizeLimit) {}

// A bound is exclusive for the range below it: an item equal to the zero-padded prefix belongs to
// the next range.
bool Reconciler::less(const Item& item, const Bound& bound) {
  if (item.timestamp != bound.timestamp) return item.timestamp < bound.timestamp;
  return item.id < bound.prefix;
}

bool Reconciler::boundLess(const Bound& a, const Bound& b) {
  if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
  return a.prefix < b.prefix;
}

// Binary search over the items from `from` on. The caller passes the previous range's end, which
// is sound because bounds never descend. The result is items_.size() when every remaining item
// lies below the bound.
size_t Reconciler::lowerIndex(size_t from, const Bound& bound) const {
  auto it = std::partition_point(items_.begin() + static_cast<std::ptrdiff_t>(from), items_.end(),
                                 [&](const Item& item) { return less(item, bound); });
  return static_cast<size_t>(it - items_.begin());
}

// Gives the shortest bound that puts `previous` below it and `next` at or above it. Different
// timestamps separate the two without any prefix. With equal timestamps and ids that agree in
// their first two bytes, three bytes of `next` are sent.
Reconciler::Bound Reconciler::minimalBound(const Item& previous, const Item& next) {
  Bound bound;
  bound.timestamp = next.timestamp;
  if (previous.timestamp != next.timestamp) return bound;
  size_t shared = 0;
  while (shared < kIdSize && previous.id[shared] == next.id[shared]) ++shared;
  bound.prefixLength = std::min(shared + 1, kIdSize);
  std::copy_n(next.id.begin(), bound.prefixLength, bound.prefix.begin());
  return bound;
}

void Reconciler::splitRange(Writer& out, size_t lower, size_t upper,
                            const Bound& upperBound) const {
  size_t count = upper - lower;
  if (count < 2 * kBuckets) {
    out.idList(upperBound, items_.data() + lower, items_.data() + upper);
    return;
  }
  // The first `extra` buckets take one item more. For 35 items, three buckets hold 3 and thirteen
  // hold 2.
  size_t perBucket = count / kBuckets, extra = count % kBuckets;
  size_t at = lower;
  for (size_t i = 0; i < kBuckets; ++i) {
    size_t end = at + perBucket + (i < extra ? 1 : 0);
    Fingerprint fp = fingerprint(items_.data() + at, items_.data() + end);
    // The last bucket ends at the caller's bound, not at one derived from items: items_[end] would
    // lie outside the range and may not exist.
    Bound bound = i + 1 == kBuckets ? upperBound : minimalBound(items_[end - 1], items_[end]);
    out.fingerprintRange(bound, fp);
    at = end;
  }
}

std::string Reconciler::initiate() {
  Writer out;
  Bound infinity;
  infinity.timestamp = kInfinity;
  splitRange(out, 0, items_.size(), infinity);
  return out.take();
}

// Answers range by range in one pass. `lower` and `upper` index our items inside the current
// range, and each range either is skipped or gets a fingerprint, a split or an id list. Input that
// stops before infinity is valid: what lies past its last bound counts as skipped.
Result<std::string> Reconciler::reconcile(std::string_view in) {
  if (in.empty()) {
    return Status::error("empty message");
  }
  if (static_cast<uint8_t>(in[0]) != kProtocolVersion) {
    if (initiator_) {
      return Status::error("unsupported protocol version");
    }
    return std::string(1, static_cast<char>(kProtocolVersion));
  }
  in.remove_prefix(1);

  Writer out;
  Bound previous;  // the lower bound of the range being read: (0, no prefix) at first
  size_t lower = 0;
  uint64_t lastTimestamp = 0;
  // Room for one range's full answer (up to 8 × kBuckets ids, or kBuckets fingerprints) with
  // the closing fingerprint; and for a range answered by its fingerprint alone (a skip before
  // it, the range, the closing one: each at most 10 + 1 + 32 + 1 + 16 bytes).
  constexpr size_t kRangeRoom = 8 * kBuckets * kIdSize + 256;
  constexpr size_t kSmallRoom = 3 * 64;
  while (!in.empty()) {
    Bound bound;
    uint64_t encoded = 0, prefixLength = 0, mode = 0;
    if (!getVarint(in, encoded) || !getVarint(in, prefixLength)) {
      return Status::error("truncated bound");
    }
    if (encoded == 0) {
      bound.timestamp = kInfinity;
    } else {
      // Compares against the room left, so the addition below cannot wrap and a finite bound never
      // equals kInfinity.
      if (encoded - 1 >= kInfinity - lastTimestamp) {
        return Status::error("timestamp out of range");
      }
      bound.timestamp = lastTimestamp + (encoded - 1);
      lastTimestamp = bound.timestamp;
    }
    if (prefixLength > kIdSize || in.size() < prefixLength) {
      return Status::error("bad id prefix");
    }
    bound.prefixLength = static_cast<size_t>(prefixLength);
    // The bytes after the copied prefix stay zero from the initialiser, which the comparisons of
    // whole 32-byte ids depend on.
    std::memcpy(bound.prefix.data(), in.data(), bound.prefixLength);
    in.remove_prefix(bound.prefixLength);
    // Equal bounds pass and simply describe an empty range.
    if (boundLess(bound, previous)) {
      return Status::error("ranges out of order");
    }
    if (!getVarint(in, mode)) {
      return Status::error("truncated mode");
    }
    size_t upper = lowerIndex(lower, bound);

    // Near the frame limit, ranges that need work get only our fingerprint back, which keeps
    // the other side's division of them for the next round; at the limit, whatever is left goes
    // back as one fingerprint.
    bool tight = frameSizeLimit_ != 0 && out.size() + kRangeRoom > frameSizeLimit_;
    // The closing fingerprint starts at `lower`, so it also covers the range just read, whose
    // payload is left unread with the rest of the input. A pending skip is flushed before it and
    // marks where it starts.
    if (frameSizeLimit_ != 0 && out.size() + kSmallRoom > frameSizeLimit_) {
      Bound infinity;
      infinity.timestamp = kInfinity;
      out.fingerprintRange(infinity,
                           fingerprint(items_.data() + lower, items_.data() + items_.size()));
      return out.take();
    }
    auto ourFingerprint = [&] {
      out.fingerprintRange(bound, fingerprint(items_.data() + lower, items_.data() + upper));
    };

    if (mode == 0) {
      out.skip(bound);
    } else if (mode == 1) {
      if (in.size() < kFingerprintSize) {
        return Status::error("truncated fingerprint");
      }
      Fingerprint theirs;
      std::memcpy(theirs.data(), in.data(), kFingerprintSize);
      in.remove_prefix(kFingerprintSize);
      if (fingerprint(items_.data() + lower, items_.data() + upper) == theirs) {
        out.skip(bound);
      } else if (tight) {
        ourFingerprint();
      } else {
        splitRange(out, lower, upper, bound);
      }
    } else if (mode == 2) {
      uint64_t count = 0;
      // Dividing the remaining size avoids overflow in count * kIdSize and bounds the allocation
      // below by the bytes really received.
      if (!getVarint(in, count) || count > in.size() / kIdSize) {
        return Status::error("truncated id list");
      }
      if (initiator_) {
        std::vector<Id> theirs(static_cast<size_t>(count));
        for (auto& id : theirs) {
          std::memcpy(id.data(), in.data(), kIdSize);
          in.remove_prefix(kIdSize);
        }
        // Both lists must be in id order for set_difference. Ours come out of the item set ordered
        // by timestamp first, so they need sorting as well.
        std::sort(theirs.begin(), theirs.end());
        std::vector<Id> ours;
        for (size_t i = lower; i < upper; ++i) ours.push_back(items_[i].id);
        std::sort(ours.begin(), ours.end());
        std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(),
                            std::back_inserter(have_));
        std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(),
                            std::back_inserter(need_));
        // With both differences recorded, this range is settled and asks nothing more of the other
        // side.
        out.skip(bound);
      } else {
        in.remove_prefix(static_cast<size_t>(count) * kIdSize);
        // The other side listed what it has here; it learns the difference from our list. A
        // long list of ours is split instead, so that no answer grows with the set.
        if (tight) {
          ourFingerprint();
        } else if (upper - lower <= 8 * kBuckets) {
          out.idList(bound, items_.data() + lower, items_.data() + upper);
        } else {
          splitRange(out, lower, upper, bound);
        }
      }
    } else {
      return Status::error("unknown mode");
    }
    previous = bound;
    lower = upper;
  }
  // A responder still sends the lone version byte, and only the initiator turns it into the empty
  // string that ends the exchange.
  if (initiator_ && out.empty()) return std::string();
  return out.take();
}

std::string toHexString(std::string_view bytes) {
  return toHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// An empty string decodes to empty bytes and gives true, so a caller that needs content must check
// for it. An odd length leaves `bytes` untouched, but a bad digit leaves it resized and partly
// overwritten. "6f" becomes 6 * 16 + 15 = 111.
bool fromHexString(std::string_view hex, std::string& bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes.resize(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    int high = hexDigitValue(hex[2 * i]), low = hexDigitValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<char>(high * 16 + low);
  }
  return true;
}

}  // namespace pairloom::negentropy
