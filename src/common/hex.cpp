#include "hex.h"

namespace pairloom {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string toHex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

bool isLowerHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool fromLowerHex(std::string_view text, uint8_t* out, size_t size) {
  if (!isLowerHex(text, size * 2)) return false;
  for (size_t i = 0; i < size; ++i) {
    out[i] = static_cast<uint8_t>(hexDigitValue(text[2 * i]) * 16 + hexDigitValue(text[2 * i + 1]));
  }
  return true;
}

}  // namespace pairloom
