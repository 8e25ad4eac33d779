#include "base64.hpp"

#include <openssl/evp.h>

namespace ruzurizura {
namespace {

// The six bits a character of the standard alphabet stands for; -1 for any
// other character.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // Room for the NUL the coder writes after the text.
    out.push_back('\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // The block coder skips leading and trailing blanks and reads padding
    // as zero bits; neither is base64 here.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    for (std::size_t i = 0; i + padding < text.size(); ++i) {
        if (sextet(text[i]) < 0) return std::nullopt;
    }
    // Before padding, the last character carries bits no byte uses (four
    // before "==", two before "="); they must be zero, or two texts would
    // stand for the same bytes.
    if (padding > 0 && (sextet(text[text.size() - 1 - padding]) & (padding == 2 ? 0x0f : 0x03)) != 0)
        return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0) return std::nullopt;
    // The coder counts the padding's bytes as decoded zeros.
    out.resize(static_cast<std::size_t>(written) - padding);
    return out;
}

}  // namespace ruzurizura
