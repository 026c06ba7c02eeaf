// ASCII case folding for protocol texts (host names, header tokens, search tokens, hex).
#pragma once

#include <string>
#include <string_view>

namespace pairloom {

// `text` with A-Z folded to a-z and every other byte as it is, whatever the process locale: the
// bytes of UTF-8 sequences are never touched.
inline std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace pairloom
