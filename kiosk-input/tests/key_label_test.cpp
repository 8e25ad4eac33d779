// Key labels as drawn: the compiled-in font, where the digits sit, and
// their ink.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>

#include "key_label.hpp"

namespace sd = kiosk_input::streamdeck;

namespace {

// The ink of a picture: the smallest box holding every pixel with alpha.
struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;  // inclusive
    bool empty() const { return right < 0; }
};

Box ink_box(const sd::RgbaImage& img, int from_x = 0, int to_x = 1 << 30) {
    Box b;
    for (unsigned y = 0; y < img.height; ++y)
        for (unsigned x = 0; x < img.width; ++x) {
            if (static_cast<int>(x) < from_x || static_cast<int>(x) >= to_x || img.at(x, y)[3] == 0) continue;
            b.left = std::min(b.left, static_cast<int>(x));
            b.right = std::max(b.right, static_cast<int>(x));
            b.top = std::min(b.top, static_cast<int>(y));
            b.bottom = std::max(b.bottom, static_cast<int>(y));
        }
    return b;
}

}  // namespace

TEST(LabelFont, IsStoredWhole) {
    auto font = kiosk_input::label_font();
    ASSERT_EQ(font.size(), 334'268u);
    // A TrueType file starts with version 1.0.
    EXPECT_EQ(font[0], 0x00);
    EXPECT_EQ(font[1], 0x01);
    EXPECT_EQ(font[2], 0x00);
    EXPECT_EQ(font[3], 0x00);
}

TEST(KeyLabel, UnloadableFontPanics) {
    const std::uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
    try {
        (void)kiosk_input::render_key_label_with_font(junk, 0);
        FAIL() << "no panic";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("failed to load font", 0), 0u) << e.what();
    }
}

TEST(KeyLabel, DigitsSitAtTheirPlaces) {
    // Each glyph advances 1233 units, 103.4 px; the line starts at x = 75
    // (one digit) or 24 (two); the baseline lies 159.5 px below y = 28.
    struct Case {
        std::uint8_t key;
        int line_left;
        int line_width;
    } cases[] = {{0, 75, 105}, {7, 75, 105}, {31, 24, 208}, {10, 24, 208}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.key));
        const auto img = kiosk_input::render_key_label(c.key);
        ASSERT_EQ(img.width, 256u);
        ASSERT_EQ(img.height, 256u);
        const Box ink = ink_box(img);
        ASSERT_FALSE(ink.empty());
        EXPECT_GE(ink.left, c.line_left);
        EXPECT_LE(ink.left, c.line_left + 20);  // the digits' side bearing is small
        EXPECT_LT(ink.right, c.line_left + c.line_width);
        EXPECT_GT(ink.right, c.line_left + c.line_width - 25);
        // Digits stand about 1520 units (127 px) tall on the baseline at
        // 187.5; round ones overshoot it by a pixel or two.
        EXPECT_NEAR(ink.top, 60, 3);
        EXPECT_GE(ink.bottom, 187);
        EXPECT_LE(ink.bottom, 190);
    }
}

TEST(KeyLabel, TwoDigitsAreOneAdvanceApart) {
    // "11" is the same glyph twice: the second copy's ink starts one
    // advance (1233 units, 103.4 px) after the first's.
    const auto img = kiosk_input::render_key_label(11);
    const Box first = ink_box(img, 0, 24 + 103);
    const Box second = ink_box(img, 24 + 103);
    EXPECT_NEAR(second.left - first.left, 103.4, 1.0);
    EXPECT_EQ(first.top, second.top);
    EXPECT_EQ(first.bottom, second.bottom);
}

TEST(KeyLabel, OnlyWhiteInkOnTransparentBlack) {
    for (std::uint8_t key : {0, 8, 31}) {
        const auto img = kiosk_input::render_key_label(key);
        int partial = 0;
        for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
            const std::uint8_t* p = &img.pixels[i];
            if (p[3] == 0) {
                ASSERT_EQ(p[0] | p[1] | p[2], 0) << "untouched pixel with colour";
            } else {
                ASSERT_EQ(p[0] & p[1] & p[2], 255) << "ink that is not white";
                partial += p[3] < 255;
            }
        }
        EXPECT_GT(partial, 0) << "edges are anti-aliased";
    }
}
