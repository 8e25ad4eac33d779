// UTF-8 checks and decoding, and the quoted and escaped forms of outside
// text.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "text.hpp"

namespace {

using namespace std::string_literals;

TEST(Utf8, FindsTheFirstByteThatIsNotUtf8) {
    struct Case {
        std::string bytes;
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
    for (const auto& c : cases) EXPECT_EQ(kiosk_runtime::to_utf8_lossy(c.bytes), c.text) << kiosk_runtime::quote_escaped(c.bytes);
}

TEST(QuoteEscaped, EscapesQuotesBackslashAndNonPrintableBytes) {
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
    };
    for (const auto& [text, escaped] : cases) EXPECT_EQ(kiosk_runtime::escape_controls(text), escaped);
}

}  // namespace
