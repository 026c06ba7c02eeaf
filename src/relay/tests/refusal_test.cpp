#include "nostr/refusal.h"

#include <gtest/gtest.h>

#include <set>

namespace pairloom {
namespace {

// Every refusal starts with a prefix NIP-01 defines, and its text, read by people, is Chinese.
TEST(RefusalTest, PrefixesAreNip01AndTextsAreChinese) {
  const std::set<std::string> nip01{"duplicate", "pow",     "blocked", "rate-limited",
                                    "invalid",   "restricted", "auth-required", "mute",
                                    "error",
                                    // NIP-77's, for reconciliations the relay ended
                                    "closed"};
  for (int i = 0; i <= static_cast<int>(Why::kReadFailed); ++i) {
    Refusal refusal{static_cast<Why>(i), "N"};
    std::string message = refusal.message();
    std::string prefix = refusalPrefix(refusal.why);
    EXPECT_TRUE(nip01.count(prefix)) << message;
    EXPECT_EQ(message.rfind(prefix + ": ", 0), 0u) << message;
    // Some character outside ASCII: the reason is worded for people.
    bool chinese = false;
    for (unsigned char c : message) chinese = chinese || c >= 0xe4;
    EXPECT_TRUE(chinese) << message;
    EXPECT_EQ(message.find("{}"), std::string::npos) << message;
  }
}

TEST(RefusalTest, DetailsFillTheirBlank) {
  EXPECT_EQ((Refusal{Why::kTooManySubscriptions, "20"}.message()),
            "blocked: 同时打开的订阅太多了（最多 20 个）");
  EXPECT_EQ((Refusal{Why::kKindNotKept, "1"}.message()), "blocked: kind 1 不在这个中继保存的范围内");
  EXPECT_EQ(Refusal{Why::kEventRate}.message(), "rate-limited: 发得太快了，请稍后再试");
}

}  // namespace
}  // namespace pairloom
