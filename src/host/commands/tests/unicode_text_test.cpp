#include "unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pairloom {
namespace {

TEST(DecodeUtf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain 中文 ✓", "plain 中文 ✓"},
      {"a\xff!", "a\uFFFD!"},
      {"\xe4\xb8", "\uFFFD"},  // truncated 3-byte sequence: one replacement
      {"\xe4\xb8x", "\uFFFDx"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},                      // overlong lead bytes are never valid
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xf0\x9f\x98\x80", "\U0001F600"},
      {"\xf0\x9f\x98", "\uFFFD"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(decodeUtf8Lossy(in), out);
    EXPECT_EQ(isValidUtf8(in), in == out);
  }
}

TEST(TrimWhiteSpace, UsesTheUnicodeWhiteSpaceSet) {
  EXPECT_EQ(trimWhiteSpace("\t\n\v\f\r \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f"
                           "\u3000a \u3000b\u3000\n"),
            "a \u3000b");
  EXPECT_EQ(trimWhiteSpace(" \n "), "");
  // Not White_Space: zero-width space and the byte-order mark stay.
  EXPECT_EQ(trimWhiteSpace("\u200bx\ufeff"), "\u200bx\ufeff");
}

TEST(CodePointCuts, CountCodePointsNotBytes) {
  EXPECT_EQ(firstCodePoints("中文字a", 2), "中文");
  EXPECT_EQ(lastCodePoints("a中\U0001F600字", 2), "\U0001F600字");
  EXPECT_EQ(firstCodePoints("ab", 5), "ab");
  EXPECT_EQ(lastCodePoints("ab", 5), "ab");
  EXPECT_EQ(lastCodePoints("ab", 0), "");
}

TEST(LowerCaseStartsWith, ReadmePrefix) {
  for (const char* yes : {"readme", "README.md", "ReadMe.txt", "readme-assets"}) {
    EXPECT_TRUE(lowerCaseStartsWith(yes, "readme")) << yes;
  }
  for (const char* no : {"", "READ", "xreadme", "ＲＥＡＤＭＥ", "\u0130readme", "r\u00c9adme"}) {
    EXPECT_FALSE(lowerCaseStartsWith(no, "readme")) << no;
  }
  // The Kelvin sign lower-cases to an ASCII k: the Unicode table is used, not ASCII rules alone.
  EXPECT_TRUE(lowerCaseStartsWith("\u212Aey", "key"));
}

}  // namespace
}  // namespace pairloom
