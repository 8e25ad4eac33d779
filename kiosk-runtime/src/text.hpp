// Text helpers shared by every reader of outside bytes: UTF-8 validation and
// decoding, and the quoted and escaped forms in which outside text appears
// in log lines and error texts.
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiosk_runtime {

// The whole of `text` as a number in `base`: nothing before or after the
// digits, no sign where `Number` has none, nothing out of its range.
template <class Number>
std::optional<Number> parse_number(std::string_view text, int base = 10) {
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The length of the well-formed UTF-8 sequence at `at` (no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at);

// Decodes the sequence at `at` into `code_point`; returns its length, or 0
// (leaving `code_point` unspecified) when the bytes there are not UTF-8.
std::size_t decode_utf8(std::string_view bytes, std::size_t at, char32_t& code_point);

bool is_valid_utf8(std::string_view bytes);

// The offset of the first byte that does not start a well-formed sequence.
std::optional<std::size_t> find_invalid_utf8(std::string_view bytes);

// Appends `code_point` (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Outside text quoted in a log line or an error is cut after this many
// bytes (at a character's start), so that a hostile peer cannot flood the
// log through a name or a reason.
inline constexpr std::size_t QUOTED_TEXT_MAX_BYTES = 512;

// The longest start of `text` of at most `max_bytes` bytes that does not
// end inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// `text` in double quotes, with bytes outside printable ASCII and the
// characters " ' and \ in backslash form (\n, \t, \xNN and so on). Past
// QUOTED_TEXT_MAX_BYTES it is cut, and the quote is followed by a marker
// saying how much was left out: "abc…"[+1234 bytes].
std::string quote_escaped(std::string_view text);

// `text` with what could forge a line or reorder it on a screen in
// backslash form, and every other character as it is: C0 controls and DEL
// (\n, \x1b), C1 controls and the bidirectional marks, embeddings,
// overrides and isolates (\u{202e}), and each byte that is not part of a
// well-formed UTF-8 sequence (\xNN). Outside text logged this way stays on
// one line and reads in the order it was written.
std::string escape_controls(std::string_view text);

// `text` with the letters A-Z in lower case and every other byte as it is:
// how URL schemes and host names compare, whatever the locale.
std::string ascii_lowercase(std::string_view text);

}  // namespace kiosk_runtime
