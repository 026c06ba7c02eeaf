#pragma once

// UTF-8 text helpers shared by the host commands. Every function works on byte strings and is pure
// and thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace pairloom {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, putting one U+FFFD in place of every maximal ill-formed subsequence.
std::string decodeUtf8Lossy(std::string_view bytes);

// The first `count` code points of valid UTF-8 `text` (all of it when shorter).
std::string firstCodePoints(std::string_view text, std::size_t count);

// The last `count` code points of valid UTF-8 `text` (all of it when shorter).
std::string lastCodePoints(std::string_view text, std::size_t count);

// True for the code points with the Unicode White_Space property.
bool isUnicodeWhiteSpace(char32_t c);

// Valid UTF-8 `text` without its leading and trailing Unicode White_Space.
std::string trimWhiteSpace(std::string_view text);

// True when the lower-case form of valid UTF-8 `text` begins with `lowerPrefix` (ASCII lower case).
// Lower-casing maps each code point through the C library's Unicode case table (C.UTF-8 locale).
// Full lower-casing differs from that only for U+0130, which becomes "i" plus U+0307, and the only
// code points outside ASCII that lower-case into ASCII are U+0130 (i) and U+212A (k): for a prefix
// without "i" the answer is the same as with full lower-casing.
bool lowerCaseStartsWith(std::string_view text, std::string_view lowerPrefix);

}  // namespace pairloom
