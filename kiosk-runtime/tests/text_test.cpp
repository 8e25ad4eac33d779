// UTF-8 checks and decoding, and the quoted and escaped forms of outside
// text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "text.hpp"

namespace {

using namespace std::string_literals;

TEST(Utf8, FindsTheFirstByteThatIsNotUtf8) {
    struct Case {
        std::string bytes;
        // The offset of the sequence that fails, not of the byte that breaks it: in x E2 28 A1 the
        // 28 at offset 2 is wrong, but the answer is 1, where E2 stands.
        std::optional<std::size_t> bad;
    };
    const Case cases[] = {{"", std::nullopt},
                          {"plain", std::nullopt},
                          {"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},
                          {"a\xff", 1},
                          {"\xc3", 0},
                          {"ab\xe2\x82", 2},
                          {"\xc0\xaf", 0},                 // overlong
                          {"\xed\xa0\x80", 0},             // surrogate
                          {"\xf4\x90\x80\x80", 0},         // past U+10FFFF
                          {"x\xe2\x28\xa1", 1}};
    for (const auto& c : cases) EXPECT_EQ(kiosk_runtime::find_invalid_utf8(c.bytes), c.bad) << c.bytes;
}

struct LossyCase {
    std::string bytes;
    std::string text;
};

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPartOnce) {
    const std::string R = "\xEF\xBF\xBD";
    // The number of marks follows from where reading stops. In E0 80 AF the 80 is below the A0
    // that E0 asks for, so E0 fails alone and 80 and AF each fail as lead bytes, three marks in
    // all. E2 82 at the end is a correct start that breaks off and gets one. Literals such as
    // "\xFF" "b" are split because the b would otherwise be read as another hex digit.
    const LossyCase cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x92\xB3", "\xF0\x9F\x92\xB3"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\x80\x80", R + R},
        {"\xC0\xAF", R + R},              // overlong
        {"\xE0\x80\xAF", R + R + R},      // overlong, second byte out of range
        {"\xED\xA0\x80", R + R + R},      // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xE2\x82", R},                  // truncated at the end
        {"\xE2\x82" "A", R + "A"},        // truncated before ASCII
        {"\xF0\x9F\x92" "\xF0\x9F\x92\xB3", R + "\xF0\x9F\x92\xB3"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    // A failure prints the input in quoted form, since the raw bytes may not be printable.
    for (const auto& c : cases) EXPECT_EQ(kiosk_runtime::to_utf8_lossy(c.bytes), c.text) << kiosk_runtime::quote_escaped(c.bytes);
}

TEST(QuoteEscaped, EscapesQuotesBackslashAndNonPrintableBytes) {
    // Only printable ASCII passes unchanged, so even the well-formed "é" appears as its two bytes.
    // The string with the NUL is given its length, as construction from a plain literal would stop
    // at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"ACS ACR122U PICC Interface 00 00", R"("ACS ACR122U PICC Interface 00 00")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"it's", R"("it\'s")"},
        {"back\\slash", R"("back\\slash")"},
        {"tab\there\nnew\rret", R"("tab\there\nnew\rret")"},
        {std::string("nul\0", 4), R"("nul\x00")"},
        {"caf\xC3\xA9", R"("caf\xc3\xa9")"},
        {"\x7F\x1B~ ", R"("\x7f\x1b~ ")"},
        {"", R"("")"},
    };
    for (const auto& [bytes, quoted] : cases) EXPECT_EQ(kiosk_runtime::quote_escaped(bytes), quoted);
}

TEST(EscapeControls, KeepsEverythingButControlCharactersAsItIs) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain \"quoted\" back\\slash caf\xC3\xA9", "plain \"quoted\" back\\slash caf\xC3\xA9"},
        {"two\nlines\r\n", "two\\nlines\\r\\n"},
        {"tab\there", "tab\\there"},
        {"nul\0esc\x1b del\x7f"s, "nul\\x00esc\\x1b del\\x7f"},
        // C1 controls: U+0085 (next line), U+009B (CSI), U+0080, U+009F.
        {"a\xC2\x85" "b\xC2\x9B" "2J\xC2\x80\xC2\x9F", "a\\u{85}b\\u{9b}2J\\u{80}\\u{9f}"},
        // Their neighbours are letters and stay.
        {"\xC2\xA0\xC2\xA9\xC3\xA9", "\xC2\xA0\xC2\xA9\xC3\xA9"},
        // Bidirectional controls: LRE..RLO, LRI..PDI, LRM, RLM, ALM.
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
         "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
        {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        {"x\xE2\x80\x8Ey\xE2\x80\x8Fz\xD8\x9C", "x\\u{200e}y\\u{200f}z\\u{61c}"},
        {"evil\xE2\x80\xAEgpj.exe", "evil\\u{202e}gpj.exe"},
        // Neighbours of the bidirectional controls stay.
        {"\xE2\x80\x94\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B", "\xE2\x80\x94\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B"},
        // A byte that starts no well-formed sequence (a raw C1 byte among
        // them) is shown by its value.
        {"a\x9B" "2Jb\xFF\xC3", "a\\x9b2Jb\\xff\\xc3"},
        {"\xE2\x80", "\\xe2\\x80"},
        {"\xF0\x9F\x92\xB3 card", "\xF0\x9F\x92\xB3 card"},
    };
    for (const auto& [text, escaped] : cases) EXPECT_EQ(kiosk_runtime::escape_controls(text), escaped);
}

TEST(QuoteEscaped, CutsLongTextWithAMarker) {
    const std::size_t max = kiosk_runtime::QUOTED_TEXT_MAX_BYTES;
    struct Case {
        std::string text;
        std::string quoted;
    };
    // Exactly at the limit, so it is quoted whole and has no marker; one byte more brings the
    // marker.
    const std::string a(max, 'a');
    // The marker counts input bytes left out, not characters or escaped length. With max - 1
    // letters, "é" would cross the limit, so its two bytes and the z make 3. With max - 2 it ends
    // exactly at the limit and stays, and only the z is left out.
    const Case cases[] = {
        {a, "\"" + a + "\""},
        {a + "b", "\"" + a + "\"[+1 bytes]"},
        {a + std::string(100'000, 'c'), "\"" + a + "\"[+100000 bytes]"},
        // A cut never splits a character: the "é" that would straddle it goes whole.
        {std::string(max - 1, 'a') + "\xC3\xA9z", "\"" + std::string(max - 1, 'a') + "\"[+3 bytes]"},
        {std::string(max - 2, 'a') + "\xC3\xA9z", "\"" + std::string(max - 2, 'a') + "\\xc3\\xa9\"[+1 bytes]"},
    };
    for (const auto& c : cases) EXPECT_EQ(kiosk_runtime::quote_escaped(c.text), c.quoted) << c.text.size();
}

TEST(Utf8Prefix, EndsOnACharactersStart) {
    const std::string euro = "\xE2\x82\xAC";
    // The euro sign fills offsets 1 to 3, so limits of 2 and 3 fall inside it and go back to 1,
    // while 4 takes it whole. In the run of 80 bytes, the search back from 3 meets the 'a', whose
    // sequence ends before the cut, so the cut stays where it was asked for.
    const std::tuple<std::string, std::size_t, std::string> cases[] = {
        {"abc", 5, "abc"},
        {"abc", 2, "ab"},
        {"a" + euro, 1, "a"},
        {"a" + euro, 2, "a"},
        {"a" + euro, 3, "a"},
        {"a" + euro, 4, "a" + euro},
        {"a" + euro + "b", 4, "a" + euro},
        {"a\x80\x80\x80\x80", 3, "a\x80\x80"},  // not UTF-8: cut where asked
        {"", 0, ""},
    };
    for (const auto& [text, max, prefix] : cases) EXPECT_EQ(kiosk_runtime::utf8_prefix(text, max), prefix) << max;
}

}  // namespace
