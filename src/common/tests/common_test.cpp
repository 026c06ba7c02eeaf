#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ascii.h"
#include "content_type.h"
#include "hex.h"
#include "percent.h"

namespace pairloom {
namespace {

TEST(HexTest, RoundTripsAndAcceptsOnlyLowerCaseOfTheExactLength) {
  const uint8_t bytes[] = {0x00, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(toHex(bytes, sizeof bytes), "007f80abff");
  uint8_t back[5] = {};
  ASSERT_TRUE(fromLowerHex("007f80abff", back, 5));
  EXPECT_EQ(std::string(back, back + 5), std::string(bytes, bytes + 5));
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"007f80abff", true},   {"007F80ABFF", false}, {"007f80abf", false},
      {"007f80abff0", false}, {"007f80abfg", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLowerHex(c.text, 10), c.valid) << c.text;
    EXPECT_EQ(fromLowerHex(c.text, back, 5), c.valid) << c.text;
  }
  EXPECT_EQ(hexDigitValue('F'), 15);
  EXPECT_EQ(hexDigitValue('g'), -1);
}

TEST(PercentTest, StrictRefusesWhatLenientKeeps) {
  struct Case {
    const char* encoded;
    std::optional<std::string> strict;
    std::string lenient;
  } cases[] = {
      {"/app.html", "/app.html", "/app.html"},
      {"/a%20b.js", "/a b.js", "/a b.js"},
      {"/app%2Ehtml", "/app.html", "/app.html"},
      {"/%e4%bd%a0", "/\xE4\xBD\xA0", "/\xE4\xBD\xA0"},
      {"/100%25", "/100%", "/100%"},
      {"/100%2525", "/100%25", "/100%25"},  // decoded once, never twice
      {"/a%", std::nullopt, "/a%"},
      {"/a%4", std::nullopt, "/a%4"},
      {"/a%zz", std::nullopt, "/a%zz"},
      {"/a%4g", std::nullopt, "/a%4g"},
      {"%", std::nullopt, "%"},
      {"50%%41", std::nullopt, "50%A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentDecodeStrict(c.encoded), c.strict) << c.encoded;
    EXPECT_EQ(percentDecodeLenient(c.encoded), c.lenient) << c.encoded;
  }
  // Refused bytes are refused only when they arrive encoded.
  EXPECT_EQ(percentDecodeStrict("/a%2Fb", std::string_view("/\\\0", 3)), std::nullopt);
  EXPECT_EQ(percentDecodeStrict("/a%00", std::string_view("/\\\0", 3)), std::nullopt);
  EXPECT_EQ(percentDecodeStrict("/a/b%41", std::string_view("/\\\0", 3)), "/a/bA");
}

TEST(ContentTypeTest, OneTableByExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"/app.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"/lib/worker.mjs", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"/icon.svg", "image/svg+xml"},
      {"icon.PNG", "image/png"},
      {"favicon.ico", "image/x-icon"},
      {"data.json", "application/json"},
      {"robots.txt", "text/plain; charset=utf-8"},
      {"/fonts/a.woff2", "font/woff2"},
      {"pairloom_0.1.0_amd64.deb", "application/vnd.debian.binary-package"},
      {"bundle.zip", "application/zip"},
      {"/_headers", "application/octet-stream"},
      {"/.assetsignore", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"/dir.js/README", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypeFor(c.name), c.type) << c.name;
}

TEST(AsciiTest, FoldsOnlyTheLettersAToZ) {
  struct Case {
    std::string text;
    std::string folded;
  } cases[] = {
      {"Gzip;Q=0.5", "gzip;q=0.5"},
      {"@[`{AZaz09", "@[`{azaz09"},
      {"\xc3\x89T\xc3\xa9", "\xc3\x89t\xc3\xa9"},  // "ÉTé": only the T changes
      {"\xc0\xd6\xde", "\xc0\xd6\xde"},            // Latin-1 capitals stay as they are
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lowerAscii(c.text), c.folded) << c.text;
}

}  // namespace
}  // namespace pairloom
