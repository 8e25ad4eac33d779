// Base64 (RFC 4648, the standard alphabet, padded) through OpenSSL's block
// coder: proxy credentials go out encoded, screenshots come in encoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ruzurizura {

std::string base64_encode(std::string_view bytes);

// The bytes `text` encodes; none when it is not padded base64 (a length
// that is not a multiple of four, a character outside the alphabet,
// padding anywhere but at the end, unused bits before the padding that are
// not zero).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace ruzurizura
