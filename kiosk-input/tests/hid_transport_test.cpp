#include "hid_transport.hpp"

#include <gtest/gtest.h>

namespace hid = kiosk_input::hid;

TEST(HidText, WideAndUtf8RoundTrip) {
    const std::pair<std::wstring, std::string> cases[] = {
        {L"", ""},
        {L"CL12K1A00042", "CL12K1A00042"},
        {L"\u00e9\u20ac\U0001F600", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    };
    for (const auto& [wide, utf8] : cases) {
        EXPECT_EQ(hid::utf8_from_wide(wide.c_str()), utf8);
        EXPECT_EQ(hid::wide_from_utf8(utf8), wide);
    }
}

TEST(HidText, BrokenInputBecomesReplacementCharacters) {
    EXPECT_EQ(hid::wide_from_utf8("A\xFF" "B"), L"A\uFFFDB");
    EXPECT_EQ(hid::wide_from_utf8("\xE2\x82"), L"\uFFFD\uFFFD");
    const wchar_t out_of_range[] = {L'A', static_cast<wchar_t>(0x110000), 0};
    EXPECT_EQ(hid::utf8_from_wide(out_of_range), "A\xEF\xBF\xBD");
}

// The real backend starts on this machine (there is no Stream Deck, and
// perhaps no HID device at all, so only the absence of a failure counts).
TEST(HidapiBackend, StartsOnceAndLists) {
    auto first = hid::hidapi_backend();
    ASSERT_TRUE(first.ok()) << first.error().text();
    auto second = hid::hidapi_backend();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*first, *second);
    auto devices = (*first)->enumerate();
    ASSERT_TRUE(devices.ok()) << devices.error().text();
    auto opened = (*first)->open(0x0FD9, 0x006C, "NO-SUCH-SERIAL");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text().rfind("hidapi error: ", 0), 0u) << opened.error().text();
}
