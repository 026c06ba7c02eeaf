// Percent-decoding of addresses (%XX escapes). Two rules, named apart because mixing them up is
// a security fault: a request path is decoded strictly and refused when it is malformed, while
// an address a desktop hands over (a dropped file's URI) is decoded leniently and kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pairloom {

// Decodes every %XX escape (hex digits of either case). Nothing when an escape is malformed
// ("%", "%4", "%zz") or decodes to one of the bytes in `refused` (for example "/" and NUL, so
// that an encoded separator cannot pass a later segment check).
std::optional<std::string> percentDecodeStrict(std::string_view encoded,
                                               std::string_view refused = {});

// Decodes every well-formed %XX escape and keeps a "%" that does not start one as it is.
std::string percentDecodeLenient(std::string_view encoded);

}  // namespace pairloom
