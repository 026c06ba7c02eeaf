#include "nostr/negentropy.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "hex.h"

namespace pairloom::negentropy {
namespace {

std::string hex(std::string_view bytes) { return toHexString(bytes); }

std::string unhex(std::string_view text) {
  std::string out;
  EXPECT_TRUE(fromHexString(text, out)) << text;
  return out;
}

Id idFrom(std::string_view hexText) {
  Id id{};
  EXPECT_TRUE(fromLowerHex(hexText, id.data(), id.size())) << hexText;
  return id;
}

// Item n of a history: ids are hashes, and three items share each second, so bounds need id
// prefixes as well as times.
Item itemOf(int n) {
  Item item;
  item.timestamp = 1700000000 + static_cast<uint64_t>(n / 3);
  std::string seed = "event " + std::to_string(n);
  SHA256(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(), item.id.data());
  return item;
}

TEST(NegentropyTest, VarintsRoundTripWithTheFewestDigits) {
  struct Case {
    uint64_t value;
    const char* encoded;
  };
  // Expected encodings worked out by hand from the digit rule (base 128, high bit on all but
  // the last byte).
  const Case cases[] = {{0, "00"},
                        {127, "7f"},
                        {128, "8100"},
                        {16383, "ff7f"},
                        {16384, "818000"},
                        {1700000000, "86aacfe200"},
                        {UINT64_MAX, "81ffffffffffffffff7f"}};
  for (const auto& c : cases) {
    std::string out;
    putVarint(out, c.value);
    EXPECT_EQ(hex(out), c.encoded) << c.value;
    std::string tail = out + "\x05";
    std::string_view rest = tail;
    uint64_t read = 0;
    ASSERT_TRUE(getVarint(rest, read)) << c.value;
    EXPECT_EQ(read, c.value);
    EXPECT_EQ(rest, "\x05");
  }
}

TEST(NegentropyTest, VarintsCutShortOrTooLongAreRefused) {
  for (const char* bad : {"", "80", "ffff", "82808080808080808000"}) {
    std::string bytes = unhex(bad);
    std::string_view in = bytes;
    uint64_t value = 0;
    EXPECT_FALSE(getVarint(in, value)) << bad;
  }
}

TEST(NegentropyTest, FingerprintsMatchIndependentlyComputedValues) {
  // Expectations from Python's hashlib and big integers: sha256(sum mod 2^256 as 32
  // little-endian bytes ‖ varint(count))[:16].
  Id a = idFrom("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Id b = idFrom(std::string(64, 'f'));
  Id c = idFrom("01" + std::string(62, '0'));  // 1 as a little-endian number: b + c wraps to 0
  auto fp = [](std::vector<Id> ids) {
    std::vector<Item> items;
    for (const auto& id : ids) items.push_back({5, id});
    Fingerprint f = fingerprint(items.data(), items.data() + items.size());
    return toHex(f.data(), f.size());
  };
  EXPECT_EQ(fp({}), "7f9c9e31ac8256ca2f258583df262dbc");
  EXPECT_EQ(fp({a, b}), "6df9c5a6d1309bb133a57b833717139f");
  EXPECT_EQ(fp({b, c}), "58cc2f44d3a27866874701fbad573da9");
  EXPECT_EQ(fp({c, a, b}), "944c533876f9de37bba870cd1bb4d10c");
}

struct Outcome {
  std::set<Id> have, need;
  int rounds = 0;
  size_t maxUp = 0, maxDown = 0;
};

// Runs a whole reconciliation, the initiator holding `client` and the responder `server`.
Outcome reconcileSets(std::vector<Item> client, std::vector<Item> server, size_t frameLimit = 0,
                      int maxRounds = 20) {
  seal(client);
  seal(server);
  Reconciler initiator(client, true, frameLimit);
  Reconciler responder(server, false, frameLimit);
  Outcome out;
  std::optional<std::string> message = initiator.initiate();
  while (message) {
    EXPECT_LT(out.rounds, maxRounds) << "does not converge";
    if (out.rounds >= maxRounds) break;
    ++out.rounds;
    out.maxUp = std::max(out.maxUp, message->size());
    auto reply = responder.reconcile(*message);
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    if (!reply.ok()) break;
    out.maxDown = std::max(out.maxDown, reply->size());
    auto next = initiator.reconcile(*reply);
    EXPECT_TRUE(next.ok()) << next.error().message();
    if (next.ok() && !next->empty()) {
      message = std::move(*next);
    } else {
      message.reset();
    }
  }
  out.have.insert(initiator.have().begin(), initiator.have().end());
  out.need.insert(initiator.need().begin(), initiator.need().end());
  EXPECT_EQ(out.have.size(), initiator.have().size()) << "an id reported twice";
  EXPECT_EQ(out.need.size(), initiator.need().size()) << "an id reported twice";
  return out;
}

TEST(NegentropyTest, ReconciliationFindsExactlyTheDifferences) {
  struct Case {
    const char* name;
    int total;
    // Items the client lacks, and items the server lacks (by n % modulus == 0 from `from`).
    int clientLacksFrom, clientLacksTo, serverLacksEvery;
  };
  const Case cases[] = {
      {"identical", 4000, 0, 0, 0},
      {"client empty", 4000, 0, 4000, 0},
      {"server empty", 4000, 0, 0, 1},
      {"one missing", 4000, 1777, 1778, 0},
      {"100 newest missing", 4000, 3900, 4000, 0},
      {"all but one missing", 4000, 1, 4000, 0},
      {"both sides lack some", 4000, 1000, 1100, 37},
      {"small sets", 20, 3, 9, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Item> client, server;
    std::set<Id> have, need;
    for (int n = 0; n < c.total; ++n) {
      Item item = itemOf(n);
      bool clientHas = n < c.clientLacksFrom || n >= c.clientLacksTo;
      bool serverHas = c.serverLacksEvery == 0 || n % c.serverLacksEvery != 0;
      if (!clientHas && !serverHas) serverHas = true;
      if (clientHas) client.push_back(item);
      if (serverHas) server.push_back(item);
      if (clientHas && !serverHas) have.insert(item.id);
      if (serverHas && !clientHas) need.insert(item.id);
    }
    // Given unsorted, as a store would give them (newest first).
    std::reverse(server.begin(), server.end());
    Outcome out = reconcileSets(client, server);
    EXPECT_EQ(out.have, have);
    EXPECT_EQ(out.need, need);
  }
}

TEST(NegentropyTest, IdenticalHistoriesOf4000TakeOneRoundAndLittleData) {
  std::vector<Item> items;
  for (int n = 0; n < 4000; ++n) items.push_back(itemOf(n));
  Outcome out = reconcileSets(items, items, 32 * 1024);
  EXPECT_TRUE(out.have.empty());
  EXPECT_TRUE(out.need.empty());
  EXPECT_LE(out.rounds, 2);
  // Hex doubles these on the wire.
  EXPECT_LE(2 * out.maxUp, 20u * 1024);
  EXPECT_LE(2 * out.maxDown, 20u * 1024);
  std::printf("4000 identical items: %d round(s), largest message up %zu bytes, down %zu (hex)\n",
              out.rounds, 2 * out.maxUp, 2 * out.maxDown);
}

TEST(NegentropyTest, FrameLimitBoundsEveryAnswerAndStillConverges) {
  std::vector<Item> server;
  for (int n = 0; n < 6000; ++n) server.push_back(itemOf(n));
  std::vector<Item> client(server.begin(), server.begin() + 500);
  client.push_back(itemOf(-1));
  const size_t limit = 8192;
  // 5,500 ids are 176,000 bytes: at least 22 rounds of 8 KiB; at most twice that.
  Outcome out = reconcileSets(client, server, limit, 45);
  EXPECT_EQ(out.have, std::set<Id>{itemOf(-1).id});
  EXPECT_EQ(out.need.size(), 5500u);
  EXPECT_LE(out.maxDown, limit);
  EXPECT_LE(out.maxUp, limit);
}

TEST(NegentropyTest, MalformedMessagesAreRefused) {
  std::vector<Item> items;
  for (int n = 0; n < 100; ++n) items.push_back(itemOf(n));
  seal(items);
  const std::string fp16(32, '0');
  struct Case {
    const char* name;
    std::string message;  // hex
  };
  const Case cases[] = {
      {"empty", ""},
      {"bound cut short", "6180"},
      {"prefix longer than an id", "610021" + std::string(66, '0') + "00"},
      {"prefix cut short", "61000501020300"},
      {"no mode", "610000"},
      {"unknown mode", "61000003"},
      {"fingerprint cut short", "61000001" + std::string(30, '0')},
      {"id list longer than the message", "6100000205" + std::string(64, '0')},
      // Times 2^64 - 2, then 2 more: past the largest timestamp.
      {"timestamp overflow", "6181ffffffffffffffff7f0000030000"},
      // The second bound (time 0x05, prefix 01) lies below the first (time 0x05, prefix 02).
      {"ranges out of order", "610601020001010100"},
  };
  for (const auto& c : cases) {
    Reconciler responder(items, false);
    auto reply = responder.reconcile(unhex(c.message));
    ASSERT_FALSE(reply.ok()) << c.name;
    EXPECT_NE(reply.error().message(), "") << c.name;
  }
  // Another version gets ours named in a one-byte answer.
  Reconciler responder(items, false);
  auto reply = responder.reconcile(unhex("62000001" + fp16));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(hex(*reply), "61");
}

}  // namespace
}  // namespace pairloom::negentropy
