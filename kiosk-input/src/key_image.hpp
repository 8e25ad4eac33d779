// Key pictures for the Stream Deck's displays: an RGBA label resized,
// turned and mirrored as a model's displays want it, then encoded as BMP
// or JPEG. Which format a model takes is the protocol's (streamdeck.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "error.hpp"

namespace kiosk_input::streamdeck {

using kiosk_runtime::Result;

enum class Encoding { None, Bmp, Jpeg };

// How a key picture is made from a label: resized to size × size, turned
// clockwise by `rotate_90`, then mirrored, then encoded.
struct ImageFormat {
    unsigned size = 0;
    bool rotate_90 = false;
    bool flip_horizontal = false;
    bool flip_vertical = false;
    Encoding encoding = Encoding::None;
};

// An RGBA picture, 8 bits per channel, rows top to bottom.
struct RgbaImage {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

    RgbaImage() = default;
    RgbaImage(unsigned w, unsigned h) : width(w), height(h), pixels(std::size_t{w} * h * 4, 0) {}
    std::uint8_t* at(unsigned x, unsigned y) { return &pixels[(std::size_t{y} * width + x) * 4]; }
    const std::uint8_t* at(unsigned x, unsigned y) const { return &pixels[(std::size_t{y} * width + x) * 4]; }
};

// An RGB picture, 8 bits per channel, rows top to bottom.
struct RgbImage {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 3 bytes
};

// Resize (nearest neighbour), rotate, mirror and drop alpha, as the model's
// key displays want the picture; the step before encoding.
RgbImage key_picture(const ImageFormat& format, const RgbaImage& image);
// Uncompressed 24-bit BMP with a 40-byte information header.
std::vector<std::uint8_t> encode_bmp(const RgbImage& image);
// Baseline JPEG, quality 90.
Result<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image);
// The low 16 bits of `v` at out[at], little-endian, as BMP headers and
// the image reports' headers hold their fields.
void put_le16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v);

// The picture in `format`: empty for Encoding::None, refused when `image`
// has no pixels.
Result<std::vector<std::uint8_t>> encode_key_image(const ImageFormat& format, const RgbaImage& image);

}  // namespace kiosk_input::streamdeck
