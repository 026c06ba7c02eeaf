#include "percent.h"

#include "hex.h"

namespace pairloom {
namespace {

// The byte an escape at `pos` stands for, or -1 when no well-formed escape starts there.
int escapeAt(std::string_view text, size_t pos) {
  if (text[pos] != '%' || pos + 2 >= text.size()) return -1;
  int high = hexDigitValue(text[pos + 1]);
  int low = hexDigitValue(text[pos + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace

std::optional<std::string> percentDecodeStrict(std::string_view encoded, std::string_view refused) {
  std::string decoded;
  decoded.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      decoded += encoded[i];
      continue;
    }
    int byte = escapeAt(encoded, i);
    if (byte < 0) return std::nullopt;
    char c = static_cast<char>(byte);
    if (refused.find(c) != std::string_view::npos) return std::nullopt;
    decoded += c;
    i += 2;
  }
  return decoded;
}

std::string percentDecodeLenient(std::string_view encoded) {
  std::string decoded;
  decoded.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    int byte = encoded[i] == '%' ? escapeAt(encoded, i) : -1;
    if (byte < 0) {
      decoded += encoded[i];
    } else {
      decoded += static_cast<char>(byte);
      i += 2;
    }
  }
  return decoded;
}

}  // namespace pairloom
