// Hexadecimal text of bytes, as keys, ids and signatures travel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pairloom {

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hexDigitValue(char c);

// Lower-case hex of the `size` bytes at `data`.
std::string toHex(const uint8_t* data, size_t size);

// True when `text` is exactly `length` lower-case hexadecimal digits (the form keys and ids
// take on the wire; upper case is another text and so refused).
bool isLowerHex(std::string_view text, size_t length);

// Reads exactly `size` bytes from 2 × `size` lower-case hex digits into `out`. False, with
// `out` unspecified, for any other text.
bool fromLowerHex(std::string_view text, uint8_t* out, size_t size);

}  // namespace pairloom
