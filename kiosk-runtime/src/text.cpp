/*
 * Checks, decodes, encodes and escapes UTF-8 held in byte strings. One reader, sequence_start,
 * judges the bytes at an offset, and validation, decoding and lossy conversion rest on it directly
 * or through utf8_sequence_length, so they agree on what is well formed. A length of 0 means that
 * no whole sequence starts there, and a loop that goes on past such a spot must choose its own
 * step. Both escaping functions write bytes through append_escaped_byte, but quote_escaped goes
 * byte by byte over a cut text, while escape_controls decodes characters and keeps the harmless
 * ones.
 */
#include "text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace kiosk_runtime {
namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// The two differ when a sequence is broken or cut short: E2 82 before an 'A' gives {3, 2}.
// Whenever length is not 0, valid is at least 1, which to_utf8_lossy needs to move forward.
struct SequenceStart {
    std::size_t length = 0;  // what the lead byte announces; 0 for no lead byte
    std::size_t valid = 0;   // how many bytes from the lead on belong to it
};

// Reads the sequence at `at` as far as it is well formed. The narrow ranges
// of the second byte rule out overlong forms, surrogates and values above
// U+10FFFF.
SequenceStart sequence_start(std::string_view bytes, std::size_t at) {
    // The caller keeps `at` inside `bytes`. Without the cast, bytes from 0x80 up would be negative
    // where char is signed and pass as ASCII.
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) return {1, 1};
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    // Continuation bytes, C0, C1 and F5 to FF match no branch and leave length at 0; C0 and C1
    // could only begin overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if (lead >= 0xE1 && lead <= 0xEC) length = 3;
    else if (lead == 0xED) length = 3, high = 0x9F;
    else if (lead >= 0xEE && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) length = 4, high = 0x8F;
    if (length == 0) return {0, 0};
    std::size_t valid = 1;
    while (valid < length && at + valid < bytes.size()) {
        const auto next = static_cast<unsigned char>(bytes[at + valid]);
        // Only the second byte has the range narrowed by the lead. In ED A0 80, A0 is above 9F, so
        // the result is {3, 1} and A0 is left for the next read.
        if (valid == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) break;
        ++valid;
    }
    return {length, valid};
}

void append_escaped_byte(std::string& out, unsigned char c) {
    switch (c) {
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default: out += fmt::format("\\x{:02x}", c);
    }
}

// C1 controls, and the characters that change the order in which a
// terminal or a log viewer shows the text around them.
bool reorders_or_controls(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) {
    if (at >= bytes.size()) return 0;
    const auto start = sequence_start(bytes, at);
    return start.length != 0 && start.valid == start.length ? start.length : 0;
}

std::size_t decode_utf8(std::string_view bytes, std::size_t at, char32_t& code_point) {
    const std::size_t length = utf8_sequence_length(bytes, at);
    if (length == 0) return 0;
    // Indexed by length, to strip the marker bits from the lead. E2 82 AC gives 2, then 0x82, then
    // 0x20AC.
    static constexpr unsigned char LEAD_MASK[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    code_point = static_cast<unsigned char>(bytes[at]) & LEAD_MASK[length];
    for (std::size_t k = 1; k < length; ++k)
        code_point = (code_point << 6) | (static_cast<unsigned char>(bytes[at + k]) & 0x3F);
    return length;
}

std::optional<std::size_t> find_invalid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = utf8_sequence_length(bytes, i);
        if (length == 0) return i;
        i += length;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !find_invalid_utf8(bytes); }

void append_utf8(std::string& out, char32_t c) {
    // Each limit is the first value that needs one more byte. U+00E9 takes two: C0 | 3 is C3, and
    // 80 | 29 is A9.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a first guess, since one bad byte grows into the three of U+FFFD.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto start = sequence_start(bytes, i);
        if (start.length == 0) {
            out += REPLACEMENT_CHARACTER;
            ++i;
            continue;
        }
        if (start.valid == start.length) out.append(bytes.substr(i, start.length));
        else out += REPLACEMENT_CHARACTER;
        // The byte that broke the sequence is not skipped but read afresh, so E2 82 41 becomes one
        // U+FFFD and an A.
        i += start.valid;
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    // Back to the start of the sequence the cut falls in, unless that
    // sequence ends exactly at the cut.
    std::size_t start = cut;
    while (start > 0 && cut - start < 3 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
    if (start > 0) {
        const std::size_t lead = start - 1;
        // Measured on the whole text, because within the prefix the sequence would look cut short
        // and give 0. For 'a' and E2 82 AC with a cut at 3, lead is 1 and 1 + 3 > 3, so the cut
        // moves to 1.
        const std::size_t length = utf8_sequence_length(text, lead);
        if (length != 0 && lead + length > cut) cut = lead;
    }
    return text.substr(0, cut);
}

std::string quote_escaped(std::string_view whole) {
    // The limit counts bytes before escaping, and each of them can grow to four characters.
    const std::string_view text = utf8_prefix(whole, QUOTED_TEXT_MAX_BYTES);
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '"': out += "\\\""; break;
            default:
                if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
                else append_escaped_byte(out, c);
        }
    }
    out += '"';
    if (text.size() < whole.size()) out += fmt::format("[+{} bytes]", whole.size() - text.size());
    return out;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) append_escaped_byte(out, c);
            else out += static_cast<char>(c);
            ++i;
            continue;
        }
        char32_t code_point = 0;
        const std::size_t length = decode_utf8(text, i, code_point);
        // One byte at a time, so a truncated E2 80 shows as \xe2\x80 where to_utf8_lossy would
        // write a single mark.
        if (length == 0) {
            append_escaped_byte(out, c);
            ++i;
            continue;
        }
        if (reorders_or_controls(code_point)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
        else out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    // Bytes of multi-byte characters lie outside A-Z whether char is signed or not, so UTF-8 text
    // stays intact.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace kiosk_runtime
