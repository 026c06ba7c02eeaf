#include "unicode_text.h"

#include <locale.h>
#include <wctype.h>

namespace pairloom {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence at `pos`, or 0 with `bad` set to the length of the maximal
// ill-formed subpart that starts there (the bytes that one U+FFFD replaces).
std::size_t sequenceAt(std::string_view s, std::size_t pos, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i < need && pos + i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const bool ok = i == 1 ? (b >= lo && b <= hi) : isContinuation(b);
    if (!ok) break;
  }
  if (i == need) return need;
  bad = i;
  return 0;
}

// Decodes the code point of the well-formed sequence at `pos` and advances `pos` past it.
char32_t nextCodePoint(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i)
    c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  pos += len;
  return c;
}

// Start of the code point that ends just before `end`.
std::size_t previousStart(std::string_view s, std::size_t end) {
  std::size_t pos = end - 1;
  while (pos > 0 && isContinuation(static_cast<unsigned char>(s[pos]))) --pos;
  return pos;
}

locale_t utf8Locale() {
  // Created once and kept for the life of the process; towlower_l needs no global locale switch.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t toLower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t len = sequenceAt(bytes, pos, bad);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string decodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t len = sequenceAt(bytes, pos, bad);
    if (len == 0) {
      out += kReplacement;
      pos += bad;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

std::string firstCodePoints(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) nextCodePoint(text, pos);
  return std::string(text.substr(0, pos));
}

std::string lastCodePoints(std::string_view text, std::size_t count) {
  std::size_t pos = text.size();
  for (std::size_t n = 0; n < count && pos > 0; ++n) pos = previousStart(text, pos);
  return std::string(text.substr(pos));
}

bool isUnicodeWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string trimWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!isUnicodeWhiteSpace(nextCodePoint(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = previousStart(text, end);
    std::size_t probe = start;
    if (!isUnicodeWhiteSpace(nextCodePoint(text, probe))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

bool lowerCaseStartsWith(std::string_view text, std::string_view lowerPrefix) {
  std::size_t pos = 0;
  for (const char expected : lowerPrefix) {
    if (pos >= text.size()) return false;
    if (toLower(nextCodePoint(text, pos)) != static_cast<char32_t>(expected)) return false;
  }
  return true;
}

}  // namespace pairloom
