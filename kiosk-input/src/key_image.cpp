/*
 * Turns an RGBA label into the bytes of a key picture. The label is first resampled, turned and
 * mirrored into a square RGB picture, which is then encoded as BMP or JPEG according to the
 * format. The size check before resampling is what keeps the later unchecked pixel reads inside
 * the label. The little-endian writers fill the BMP headers in place, and the 16-bit one is also
 * offered to other code.
 */
#include "key_image.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include <turbojpeg.h>

namespace kiosk_input::streamdeck {
namespace {

using kiosk_runtime::Error;

constexpr int JPEG_QUALITY = 90;
constexpr std::size_t BMP_FILE_HEADER_LENGTH = 14;
constexpr std::size_t BMP_INFO_HEADER_LENGTH = 40;
// 72 dots per inch, in dots per metre; displays ignore it.
constexpr std::uint32_t BMP_PIXELS_PER_METRE = 2835;

// Low half first: 2835 is 0x00000B13 and is stored as 13 0B 00 00.
void put_le32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    put_le16(out, at, v & 0xFFFF);
    put_le16(out, at + 2, v >> 16);
}

struct TjDestroy {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDestroy>;

struct TjFree {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

}  // namespace

// Overwrites two existing bytes and never grows the vector, so at + 1 must already lie inside it.
void put_le16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Walks the target pixels and looks up the source of each, so every target pixel is filled exactly
// once. The image must have pixels, which encode_key_image checks beforehand.
RgbImage key_picture(const ImageFormat& format, const RgbaImage& image) {
    const unsigned n = format.size;
    RgbImage out{n, n, std::vector<std::uint8_t>(std::size_t{n} * n * 3)};
    for (unsigned y = 0; y < n; ++y) {
        for (unsigned x = 0; x < n; ++x) {
            // Undo the mirroring, then the clockwise quarter turn, to find
            // which pixel of the resized picture lands at (x, y).
            unsigned u = format.flip_horizontal ? n - 1 - x : x;
            unsigned v = format.flip_vertical ? n - 1 - y : y;
            // The pair copies both old values before either is assigned. With n = 72, target (0,
            // 0) reads from (0, 71): the bottom-left corner moves to the top left, a clockwise
            // turn.
            if (format.rotate_90) std::tie(u, v) = std::pair{v, n - 1 - u};
            // Nearest neighbour: the source pixel under the target pixel's centre.
            unsigned sx = static_cast<unsigned>((2ull * u + 1) * image.width / (2ull * n));
            // The result stays below the height: for 96 source rows and n = 72, the last v of 71
            // gives 143 * 96 / 144 = 95. The 64-bit factor keeps the product from wrapping.
            unsigned sy = static_cast<unsigned>((2ull * v + 1) * image.height / (2ull * n));
            const std::uint8_t* src = image.at(sx, sy);
            std::uint8_t* dst = &out.pixels[(std::size_t{y} * n + x) * 3];
            std::copy(src, src + 3, dst);
        }
    }
    return out;
}

std::vector<std::uint8_t> encode_bmp(const RgbImage& image) {
    // BMP rows are padded to a multiple of four bytes: a width of 50 needs 150 bytes and takes
    // 152.
    const std::size_t row = (std::size_t{image.width} * 3 + 3) / 4 * 4;
    const std::size_t data_length = row * image.height;
    const std::size_t offset = BMP_FILE_HEADER_LENGTH + BMP_INFO_HEADER_LENGTH;
    // The zero fill also supplies the row padding and the header fields not written below.
    std::vector<std::uint8_t> out(offset + data_length, 0);
    out[0] = 'B';
    out[1] = 'M';
    put_le32(out, 2, static_cast<std::uint32_t>(out.size()));
    put_le32(out, 10, static_cast<std::uint32_t>(offset));
    put_le32(out, 14, BMP_INFO_HEADER_LENGTH);
    put_le32(out, 18, image.width);
    put_le32(out, 22, image.height);  // positive: rows stored bottom-up
    put_le16(out, 26, 1);             // planes
    put_le16(out, 28, 24);            // bits per pixel
    put_le32(out, 30, 0);             // no compression
    put_le32(out, 34, static_cast<std::uint32_t>(data_length));
    put_le32(out, 38, BMP_PIXELS_PER_METRE);
    put_le32(out, 42, BMP_PIXELS_PER_METRE);
    for (unsigned y = 0; y < image.height; ++y) {
        // Picture row 0 goes to the last stored row, matching the positive height.
        std::uint8_t* dst = &out[offset + (image.height - 1 - y) * row];
        const std::uint8_t* src = &image.pixels[std::size_t{y} * image.width * 3];
        for (unsigned x = 0; x < image.width; ++x) {
            // BMP stores blue, green, red, so the outer channels swap places.
            dst[x * 3] = src[x * 3 + 2];
            dst[x * 3 + 1] = src[x * 3 + 1];
            dst[x * 3 + 2] = src[x * 3];
        }
    }
    return out;
}

Result<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image) {
    TjHandle handle(tjInitCompress());
    if (!handle) return Error(std::string("failed to start the JPEG encoder: ") + tjGetErrorStr2(nullptr));
    // Null lets the encoder allocate the output itself, which is why it is released with tjFree.
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    // Full chroma resolution: the labels are sharp edges between black and white.
    int rc = tjCompress2(handle.get(), image.pixels.data(), static_cast<int>(image.width), 0,
                         static_cast<int>(image.height), TJPF_RGB, &buffer, &length, TJSAMP_444, JPEG_QUALITY, 0);
    // Taken over before the result is checked, so the buffer is freed on failure too.
    std::unique_ptr<unsigned char, TjFree> owned(buffer);
    if (rc != 0) return Error(std::string("failed to encode JPEG: ") + tjGetErrorStr2(handle.get()));
    return std::vector<std::uint8_t>(buffer, buffer + length);
}

Result<std::vector<std::uint8_t>> encode_key_image(const ImageFormat& format, const RgbaImage& image) {
    // Tested first, so a format without an encoding succeeds with no bytes even when the image is
    // empty.
    if (format.encoding == Encoding::None) return std::vector<std::uint8_t>{};
    if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4)
        return Error("key image has no pixels");
    RgbImage picture = key_picture(format, image);
    if (format.encoding == Encoding::Bmp) return encode_bmp(picture);
    return encode_jpeg(picture);
}

}  // namespace kiosk_input::streamdeck
