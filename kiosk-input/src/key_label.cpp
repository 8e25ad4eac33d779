#include "key_label.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H
#include FT_BITMAP_H

// The label font is part of the program, so a key never goes unlabelled
// for want of a file on the kiosk. The two labels are real (hidden) symbols:
// as assembler-local labels they would become one section symbol with two
// addends, and on AArch64 the linker keeps one GOT entry per symbol, so the
// end would read as the start.
__asm__(".pushsection .rodata.kiosk_label_font,\"a\"\n"
        ".balign 16\n"
        ".globl kiosk_label_font_start\n"
        ".hidden kiosk_label_font_start\n"
        ".globl kiosk_label_font_end\n"
        ".hidden kiosk_label_font_end\n"
        "kiosk_label_font_start:\n"
        ".incbin \"" KIOSK_FONT_FILE "\"\n"
        "kiosk_label_font_end:\n"
        ".popsection\n");
extern "C" __attribute__((visibility("hidden"))) const std::uint8_t kiosk_label_font_start[];
extern "C" __attribute__((visibility("hidden"))) const std::uint8_t kiosk_label_font_end[];

namespace kiosk_input {
namespace {

struct FtLibraryDone {
    void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
using FtLibrary = std::unique_ptr<std::remove_pointer_t<FT_Library>, FtLibraryDone>;

struct FtFaceDone {
    void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using FtFace = std::unique_ptr<std::remove_pointer_t<FT_Face>, FtFaceDone>;

// Declared after the library so that the face is released first.
struct LoadedFont {
    FtLibrary library;
    FtFace face;
};

[[noreturn]] void font_panic(const std::string& what, FT_Error error) {
    const char* text = FT_Error_String(error);
    throw std::runtime_error("failed to load font: " + what + ": " +
                             (text ? std::string(text) : "FreeType error " + std::to_string(error)));
}

LoadedFont load_font(std::span<const std::uint8_t> bytes) {
    FT_Library library = nullptr;
    if (FT_Error e = FT_Init_FreeType(&library)) font_panic("cannot start FreeType", e);
    LoadedFont font{FtLibrary(library), nullptr};
    FT_Face face = nullptr;
    if (FT_Error e = FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face))
        font_panic("cannot open the face", e);
    font.face.reset(face);
    if (!FT_IS_SCALABLE(face) || face->ascender - face->descender <= 0)
        throw std::runtime_error("failed to load font: the face has no outlines to scale");
    return font;
}

// One glyph of a line of text, in font units.
struct PlacedGlyph {
    FT_UInt index;
    double pen;  // advances (and kerning) of the glyphs before it
};

struct Line {
    std::vector<PlacedGlyph> glyphs;
    double advance = 0;  // total, in font units
};

Line lay_out(FT_Face face, const std::string& text) {
    Line line;
    FT_UInt previous = 0;
    for (unsigned char c : text) {
        FT_UInt index = FT_Get_Char_Index(face, c);
        if (previous && FT_HAS_KERNING(face)) {
            FT_Vector kern{};
            if (FT_Get_Kerning(face, previous, index, FT_KERNING_UNSCALED, &kern) == 0) line.advance += kern.x;
        }
        line.glyphs.push_back({index, line.advance});
        FT_Fixed advance = 0;
        if (FT_Get_Advance(face, index, FT_LOAD_NO_SCALE, &advance) == 0) line.advance += static_cast<double>(advance);
        previous = index;
    }
    return line;
}

// Pixels per font unit: `scale` pixels from descent to ascent.
double units_to_pixels(FT_Face face, double scale) { return scale / (face->ascender - face->descender); }

struct TextSize {
    unsigned width;
    unsigned height;
};

TextSize measure_text(FT_Face face, double scale, const std::string& text) {
    const Line line = lay_out(face, text);
    return {static_cast<unsigned>(std::ceil(line.advance * units_to_pixels(face, scale))) + 1,
            static_cast<unsigned>(std::ceil(scale))};
}

// White over whatever is there, with the coverage as the source alpha.
void blend_white(std::uint8_t* pixel, std::uint8_t alpha) {
    const double sa = alpha / 255.0;
    const double da = pixel[3] / 255.0;
    const double out_a = sa + da * (1 - sa);
    for (int c = 0; c < 3; ++c) {
        const double v = (255.0 * sa + pixel[c] * da * (1 - sa)) / out_a;
        pixel[c] = static_cast<std::uint8_t>(std::lround(std::min(v, 255.0)));
    }
    pixel[3] = static_cast<std::uint8_t>(std::lround(out_a * 255.0));
}

// Draws `text` in opaque white with the line's top-left corner at (x, y).
void draw_text(streamdeck::RgbaImage& image, int x, int y, double scale, const LoadedFont& font,
               const std::string& text) {
    FT_Face face = font.face.get();
    const double k = units_to_pixels(face, scale);
    const double baseline = y + face->ascender * k;
    // Font units to 26.6 pixels, as a 16.16 factor.
    const auto factor = static_cast<FT_Fixed>(std::lround(k * 64.0 * 65536.0));
    const FT_Matrix matrix{factor, 0, 0, factor};

    for (const PlacedGlyph& g : lay_out(face, text).glyphs) {
        if (FT_Load_Glyph(face, g.index, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP) != 0) continue;
        if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) continue;
        FT_Outline* outline = &face->glyph->outline;
        FT_Outline_Transform(outline, &matrix);
        // FreeType's y grows upwards: place the outline with y = -row.
        FT_Outline_Translate(outline, std::lround((x + g.pen * k) * 64.0), -std::lround(baseline * 64.0));

        FT_BBox box;
        FT_Outline_Get_CBox(outline, &box);
        const FT_Pos left = box.xMin >> 6;          // rounded down
        const FT_Pos bottom = box.yMin >> 6;        // rounded down
        const FT_Pos right = (box.xMax + 63) >> 6;  // rounded up
        const FT_Pos top = (box.yMax + 63) >> 6;
        if (right <= left || top <= bottom) continue;

        FT_Bitmap bitmap;
        FT_Bitmap_Init(&bitmap);
        bitmap.width = static_cast<unsigned>(right - left);
        bitmap.rows = static_cast<unsigned>(top - bottom);
        bitmap.pitch = static_cast<int>(bitmap.width);
        bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
        bitmap.num_grays = 256;
        std::vector<std::uint8_t> coverage(std::size_t{bitmap.width} * bitmap.rows, 0);
        bitmap.buffer = coverage.data();
        FT_Outline_Translate(outline, -left * 64, -bottom * 64);
        if (FT_Outline_Get_Bitmap(font.library.get(), outline, &bitmap) != 0) continue;

        // Bitmap row 0 is the top row of the box, image row -top.
        for (unsigned row = 0; row < bitmap.rows; ++row) {
            const long iy = -top + static_cast<long>(row);
            if (iy < 0 || iy >= static_cast<long>(image.height)) continue;
            for (unsigned col = 0; col < bitmap.width; ++col) {
                const long ix = left + static_cast<long>(col);
                if (ix < 0 || ix >= static_cast<long>(image.width)) continue;
                const std::uint8_t alpha = coverage[std::size_t{row} * bitmap.width + col];
                if (alpha != 0) blend_white(image.at(static_cast<unsigned>(ix), static_cast<unsigned>(iy)), alpha);
            }
        }
    }
}

}  // namespace

std::span<const std::uint8_t> label_font() {
    return {kiosk_label_font_start, static_cast<std::size_t>(kiosk_label_font_end - kiosk_label_font_start)};
}

streamdeck::RgbaImage render_key_label_with_font(std::span<const std::uint8_t> font_bytes, std::uint8_t key) {
    streamdeck::RgbaImage image(LABEL_SIZE, LABEL_SIZE);
    const LoadedFont font = load_font(font_bytes);
    const std::string text = std::to_string(key);
    const TextSize size = measure_text(font.face.get(), LABEL_TEXT_SCALE, text);
    // Halved as unsigned 32-bit differences, as wide labels could never be.
    const auto x = static_cast<std::uint32_t>(LABEL_SIZE - size.width) >> 1;
    const auto y = static_cast<std::uint32_t>(LABEL_SIZE - size.height) >> 1;
    draw_text(image, static_cast<int>(x), static_cast<int>(y), LABEL_TEXT_SCALE, font, text);
    return image;
}

streamdeck::RgbaImage render_key_label(std::uint8_t key) { return render_key_label_with_font(label_font(), key); }

}  // namespace kiosk_input
