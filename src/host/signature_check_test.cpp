#include "signature_check.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ascii.h"

namespace pairloom {
namespace {

struct Vector {
  std::string index, pubkey, message, sig;
  bool valid;
};

// The published rows that verify a signature: every row has a key, a 32-byte message and a
// signature, whether it is expected to pass or not.
std::vector<Vector> publishedVectors() {
  std::ifstream file(PAIRLOOM_VECTORS_DIR "/bip340-test-vectors.csv");
  EXPECT_TRUE(file.good()) << "cannot read the BIP-340 vectors";
  std::vector<Vector> rows;
  std::string line;
  std::getline(file, line);  // the header
  while (std::getline(file, line)) {
    std::vector<std::string> cells;
    std::stringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    if (cells.size() < 7 || cells[2].empty() || cells[4].size() != 64) continue;
    rows.push_back({cells[0], cells[2], cells[4], cells[5], cells[6] == "TRUE"});
  }
  return rows;
}

Json item(const Vector& v) { return {{"id", v.message}, {"pubkey", v.pubkey}, {"sig", v.sig}}; }

TEST(SignatureCheck, AnswersEachPublishedVectorInOneCall) {
  const std::vector<Vector> rows = publishedVectors();
  ASSERT_GE(rows.size(), 15u);
  Json upper = Json::array(), lowerCase = Json::array();
  for (const Vector& v : rows) {
    upper.push_back(item(v));
    lowerCase.push_back(
        item({v.index, lowerAscii(v.pubkey), lowerAscii(v.message), lowerAscii(v.sig), v.valid}));
  }
  for (const Json& items : {upper, lowerCase}) {
    const BridgeResult result = verifySignatures(items);
    ASSERT_TRUE(result.ok) << result.value;
    ASSERT_EQ(result.value.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE("vector " + rows[i].index);
      EXPECT_EQ(result.value[i], rows[i].valid);
    }
  }
}

TEST(SignatureCheck, RefusesCallsOfTheWrongShapeWhole) {
  const std::vector<Vector> rows = publishedVectors();
  ASSERT_FALSE(rows.empty());
  const Json good = item(rows[1]);
  const auto with = [&](const char* name, Json value) {
    Json bad = good;
    if (value.is_null()) {
      bad.erase(name);
    } else {
      bad[name] = std::move(value);
    }
    // The bad item comes last: nothing before it may be answered.
    return Json::array({good, good, bad});
  };
  const struct {
    Json items;
    std::string error;
  } cases[] = {
      {Json::object(), "argument items must be an array"},
      {Json::array({good, "x"}), "items[1] must be an object"},
      {with("id", nullptr), "items[2].id must be 64 hex digits"},
      {with("id", good["id"].get<std::string>().substr(2)), "items[2].id must be 64 hex digits"},
      {with("id", good["id"].get<std::string>() + "00"), "items[2].id must be 64 hex digits"},
      {with("pubkey", "g" + good["pubkey"].get<std::string>().substr(1)),
       "items[2].pubkey must be 64 hex digits"},
      {with("pubkey", 7), "items[2].pubkey must be 64 hex digits"},
      {with("sig", good["sig"].get<std::string>().substr(0, 126)),
       "items[2].sig must be 128 hex digits"},
      {with("sig", good["pubkey"]), "items[2].sig must be 128 hex digits"},
      {Json(kMaxSignatureItems + 1, good),
       "argument items must hold at most 1000 entries, not 1001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const BridgeResult result = verifySignatures(c.items);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.value, c.error);
  }
}

TEST(SignatureCheck, AnswersAFullCall) {
  const std::vector<Vector> rows = publishedVectors();
  ASSERT_GE(rows.size(), 6u);
  // The bound itself passes; a failing item in it is answered in its place.
  Json items(kMaxSignatureItems, item(rows[1]));
  items[kMaxSignatureItems / 2]["id"] = rows[2].message;
  const BridgeResult result = verifySignatures(items);
  ASSERT_TRUE(result.ok) << result.value;
  ASSERT_EQ(result.value.size(), kMaxSignatureItems);
  for (std::size_t i = 0; i < kMaxSignatureItems; ++i) {
    EXPECT_EQ(result.value[i], i != kMaxSignatureItems / 2) << i;
  }
}

}  // namespace
}  // namespace pairloom
