// Key pictures as the device receives them: turned and mirrored per model,
// then encoded as BMP or JPEG; the bytes are decoded again here to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include <turbojpeg.h>

#include "key_image.hpp"
#include "key_label.hpp"
#include "streamdeck.hpp"

namespace sd = kiosk_input::streamdeck;
using sd::Model;

namespace {

// --- decoders for what goes on the wire ---

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    // Little-endian, so F6 3C 00 00 gives 15606. The top byte is widened to unsigned first,
    // because 0x80 or more shifted by 24 does not fit an int. There is no range check; the caller
    // makes sure that four bytes follow `at`.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// Accepts just the one BMP layout expected on the wire, 24 bits uncompressed with a 40-byte info
// header, and throws on anything else, which fails the calling test.
sd::RgbImage decode_bmp(const std::vector<std::uint8_t>& bmp) {
    // 54 is the 14-byte file header plus the 40-byte info header. The size has to be checked
    // first, since the header fields below are read without further checks.
    if (bmp.size() < 54 || bmp[0] != 'B' || bmp[1] != 'M') throw std::runtime_error("not a BMP");
    if (le32(bmp, 2) != bmp.size() || le32(bmp, 14) != 40 || (bmp[28] | (bmp[29] << 8)) != 24 || le32(bmp, 30) != 0)
        throw std::runtime_error("unexpected BMP header");
    const unsigned w = le32(bmp, 18), h = le32(bmp, 22);
    // BMP rows are padded to a multiple of four bytes. At 72 pixels a row has 216 bytes and at 80
    // it has 240, so neither needs padding here.
    const std::size_t row = (w * 3 + 3) / 4 * 4, offset = le32(bmp, 10);
    if (offset + row * h != bmp.size()) throw std::runtime_error("BMP size does not match its header");
    sd::RgbImage out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    // BMP stores the bottom row first and each pixel as blue, green, red. Row y therefore comes
    // from stored row h - 1 - y, and channel c from byte 2 - c.
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                out.pixels[(y * w + x) * 3 + c] = bmp[offset + (h - 1 - y) * row + x * 3 + (2 - c)];
    return out;
}

sd::RgbImage decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
    // The deleter frees the decoder on the throwing paths too.
    std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitDecompress(), &tjDestroy);
    // The header is decoded first because the pixel buffer needs its size before the picture can
    // be decompressed into it.
    int w = 0, h = 0, subsamp = 0, colourspace = 0;
    if (tjDecompressHeader3(tj.get(), jpeg.data(), jpeg.size(), &w, &h, &subsamp, &colourspace) != 0)
        throw std::runtime_error("not a JPEG");
    sd::RgbImage out{static_cast<unsigned>(w), static_cast<unsigned>(h),
                     std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
    // A pitch of 0 means rows of w * 3 bytes without padding, the layout that pixel() counts on.
    if (tjDecompress2(tj.get(), jpeg.data(), jpeg.size(), out.pixels.data(), w, 0, h, TJPF_RGB, 0) != 0)
        throw std::runtime_error("JPEG does not decode");
    return out;
}

// Looks for the marker at each byte position without parsing segments. Compressed picture data
// cannot imitate it, because JPEG puts a 0x00 after each 0xFF that occurs there.
bool is_baseline_jpeg(const std::vector<std::uint8_t>& jpeg) {
    // SOF0 marks a baseline frame; progressive would be SOF2.
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) return true;
    return false;
}

// The first luminance quantiser; libjpeg scales the standard table's 16
// to 3 at quality 90 (5 at 85, 2 at 95).
int first_quantiser(const std::vector<std::uint8_t>& jpeg) {
    // Behind the two marker bytes come two length bytes and one byte for precision and table
    // number, so the first value is at i + 5. At quality 90 the scale is 200 - 2 * 90 = 20
    // percent, and (16 * 20 + 50) / 100 gives 3.
    for (std::size_t i = 0; i + 5 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDB) return jpeg[i + 5];
    // No quantiser can be -1, so a missing table fails the comparison.
    return -1;
}

// The decoder follows from the model and not from the bytes, so a picture in the wrong encoding
// throws instead of passing unnoticed.
sd::RgbImage decode_key_image(Model model, const std::vector<std::uint8_t>& bytes) {
    return sd::image_format(model).encoding == sd::Encoding::Bmp ? decode_bmp(bytes) : decode_jpeg(bytes);
}

// --- a tiny PNG writer (stored deflate blocks), so people can look ---

std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0) {
    // Inverting on entry and again on return lets an earlier result be passed in as `crc` to
    // continue over more data; 0 starts afresh.
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is mixed in just for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// PNG numbers have the high byte first: 256 is written as 00 00 01 00.
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void png_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    // The length counts the data alone, while the checksum covers the type and the data, which is
    // why the two are joined in `body`.
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_be32(out, crc32(body.data(), body.size()));
}

void write_png(const std::filesystem::path& path, const sd::RgbImage& img) {
    std::vector<std::uint8_t> raw;
    for (unsigned y = 0; y < img.height; ++y) {
        raw.push_back(0);  // no filter
        auto row = img.pixels.begin() + std::ptrdiff_t(y) * img.width * 3;
        raw.insert(raw.end(), row, row + img.width * 3);
    }
    // The zlib header. Read as one number, 0x7801 is a multiple of 31, as the format demands.
    std::vector<std::uint8_t> z = {0x78, 0x01};
    // The Adler-32 checksum runs over the uncompressed rows, filter bytes included. In the loop
    // below b must add the a that was just updated, so the order of the two assignments matters.
    std::uint32_t a = 1, b = 0;
    for (auto v : raw) a = (a + v) % 65521, b = (b + a) % 65521;
    // A stored block holds at most 65535 bytes. A 380 x 228 sheet has 228 * (1 + 1140) = 260148
    // raw bytes and so takes four blocks, the last with 63543. The second condition lets empty
    // input still write its one final block.
    for (std::size_t at = 0; at < raw.size() || at == 0;) {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
        z.push_back(at + n == raw.size() ? 1 : 0);
        // The length goes out low byte first, followed by its complement, which decoders check.
        z.push_back(n & 0xFF), z.push_back(n >> 8), z.push_back(~n & 0xFF), z.push_back((~n >> 8) & 0xFF);
        z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
        at += n;
        // With empty input `at` stays 0, so the loop condition alone would never end it.
        if (n == 0) break;
    }
    // The checksum is stored high byte first, unlike the block lengths before it.
    put_be32(z, (b << 16) | a);

    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr;
    put_be32(ihdr, img.width);
    put_be32(ihdr, img.height);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
    png_chunk(png, "IHDR", ihdr);
    png_chunk(png, "IDAT", z);
    png_chunk(png, "IEND", {});
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
}

sd::RgbImage drop_alpha(const sd::RgbaImage& img) {
    sd::RgbImage out{img.width, img.height, {}};
    // Copies three of each four bytes; alpha is dropped, not blended.
    for (std::size_t i = 0; i < img.pixels.size(); i += 4)
        out.pixels.insert(out.pixels.end(), img.pixels.begin() + std::ptrdiff_t(i), img.pixels.begin() + std::ptrdiff_t(i) + 3);
    return out;
}

// A picture whose every quarter has its own colour, to follow turns and flips.
sd::RgbaImage quarters() {
    sd::RgbaImage img(256, 256);
    const std::array<std::uint8_t, 3> colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    for (unsigned y = 0; y < 256; ++y)
        for (unsigned x = 0; x < 256; ++x) {
            // The lower half adds 2 and the right half adds 1, so bottom-left is index 2, blue,
            // and bottom-right is index 3, white.
            const auto& c = colours[(y >= 128) * 2 + (x >= 128)];
            std::copy(c.begin(), c.end(), img.at(x, y));
            img.at(x, y)[3] = 255;
        }
    return img;
}

std::array<int, 3> pixel(const sd::RgbImage& img, unsigned x, unsigned y) {
    // Expects rows without padding and does not check x and y, so tests assert the size of a
    // picture before sampling it.
    const auto* p = &img.pixels[(std::size_t{y} * img.width + x) * 3];
    return {p[0], p[1], p[2]};
}

}  // namespace

TEST(KeyPicture, ConvertedLabelsArePureBlackAndWhite) {
    for (Model model : {Model::Original, Model::Mini, Model::Xl, Model::Plus}) {
        // Looks at the picture before it is encoded, because JPEG would change the exact values. A
        // scaling step that blends neighbours would show up here as grey.
        const auto picture = sd::key_picture(sd::image_format(model), kiosk_input::render_key_label(31));
        int white = 0;
        for (auto v : picture.pixels) {
            ASSERT_TRUE(v == 0 || v == 255) << sd::model_name(model) << ": " << int(v);
            white += v == 255;
        }
        // An all-black picture would pass the loop above, so some white is required too.
        EXPECT_GT(white, 0);
    }
}

TEST(KeyPicture, TurnsAndFlipsPerModel) {
    // Quarters: red top-left, green top-right, blue bottom-left, white bottom-right.
    const std::array<int, 3> red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};
    struct Case {
        Model model;
        std::array<int, 3> top_left, top_right, bottom_left;
    } cases[] = {
        {Model::Original, white, blue, green},  // half turn
        {Model::Xl, white, blue, green},
        {Model::Mini, red, blue, green},  // transposed
        {Model::Plus, red, green, blue},  // as drawn
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(sd::model_name(c.model)));
        auto bytes = sd::convert_key_image(c.model, quarters());
        ASSERT_TRUE(bytes.ok());
        const auto img = decode_key_image(c.model, *bytes);
        const unsigned n = sd::image_format(c.model).size;
        ASSERT_EQ(img.width, n);
        ASSERT_EQ(img.height, n);
        // JPEG does not keep colours exactly, so each channel may be off by up to 8.
        auto near = [](std::array<int, 3> a, std::array<int, 3> b) {
            for (int i = 0; i < 3; ++i)
                if (std::abs(a[i] - b[i]) > 8) return false;
            return true;
        };
        // Samples the middle of each quarter, for 72 pixels at 18 and 54, away from the borders
        // where scaling and JPEG mix colours. Three quarters settle the orientation, since the
        // fourth can only hold the colour that is left.
        EXPECT_TRUE(near(pixel(img, n / 4, n / 4), c.top_left));
        EXPECT_TRUE(near(pixel(img, 3 * n / 4, n / 4), c.top_right));
        EXPECT_TRUE(near(pixel(img, n / 4, 3 * n / 4), c.bottom_left));
    }
}

TEST(KeyPicture, MiniPictureIsTheTransposeExactly) {
    const auto label = kiosk_input::render_key_label(5);
    // With the three flags off the label is scaled but neither turned nor mirrored, which gives
    // the reference to compare with.
    const auto plain = sd::key_picture({80, false, false, false, sd::Encoding::Bmp}, label);
    auto bytes = sd::convert_key_image(Model::Mini, label);
    ASSERT_TRUE(bytes.ok());
    const auto mini = decode_bmp(*bytes);
    // Column r, row c of the Mini picture must equal column c, row r of the plain one. BMP loses
    // nothing, so the comparison is exact.
    for (unsigned r = 0; r < 80; ++r)
        for (unsigned c = 0; c < 80; ++c) ASSERT_EQ(pixel(mini, r, c), pixel(plain, c, r));
}

TEST(KeyPicture, OriginalBmpIsTheLabelTurnedByAHalfTurn) {
    const auto label = kiosk_input::render_key_label(12);
    auto bytes = sd::convert_key_image(Model::Original, label);
    ASSERT_TRUE(bytes.ok());
    // 54 header bytes plus 72 rows of 216 bytes make 15606.
    ASSERT_EQ(bytes->size(), 15'606u);
    EXPECT_EQ(le32(*bytes, 18), 72u);
    EXPECT_EQ(le32(*bytes, 22), 72u);
    const auto sent = decode_bmp(*bytes);
    const auto plain = sd::key_picture({72, false, false, false, sd::Encoding::Bmp}, label);
    // A half turn reverses both axes, so pixel (0, 0) as sent is pixel (71, 71) as drawn.
    for (unsigned y = 0; y < 72; ++y)
        for (unsigned x = 0; x < 72; ++x) ASSERT_EQ(pixel(sent, x, y), pixel(plain, 71 - x, 71 - y));
}

TEST(KeyPicture, JpegModelsGetBaselineJpegsOfTheirSize) {
    for (Model model : {Model::Mk2, Model::Xl, Model::Neo, Model::Plus}) {
        auto bytes = sd::convert_key_image(model, kiosk_input::render_key_label(30));
        ASSERT_TRUE(bytes.ok());
        EXPECT_TRUE(is_baseline_jpeg(*bytes));
        EXPECT_EQ(first_quantiser(*bytes), 3) << "quality 90";
        const auto img = decode_jpeg(*bytes);
        EXPECT_EQ(img.width, sd::image_format(model).size);
        EXPECT_EQ(img.height, sd::image_format(model).size);
    }
}

TEST(KeyPicture, PedalGetsNoBytes) {
    auto bytes = sd::convert_key_image(Model::Pedal, kiosk_input::render_key_label(0));
    // Conversion for a model without displays succeeds with nothing in it; refusing the key is the
    // job of check_key_image.
    ASSERT_TRUE(bytes.ok());
    EXPECT_TRUE(bytes->empty());
}

// Writes, for one model of each family, every key as the device receives
// it, side by side, plus two plain labels: build/<preset>/key-labels/*.png.
TEST(KeyPicture, WritesLabelsForPeopleToLookAt) {
    const std::filesystem::path dir = std::filesystem::path(KIOSK_BINARY_DIR) / "key-labels";
    std::filesystem::create_directories(dir);
    write_png(dir / "label-0.png", drop_alpha(kiosk_input::render_key_label(0)));
    write_png(dir / "label-31.png", drop_alpha(kiosk_input::render_key_label(31)));

    for (Model model : {Model::Original, Model::Mini, Model::Xl}) {
        const unsigned n = sd::image_format(model).size, keys = sd::key_count(model);
        // 6 keys make 3 x 2, 15 make 5 x 3, and any other count is laid out 8 wide, so 32 keys
        // make 8 x 4.
        const unsigned columns = keys == 6 ? 3 : keys == 15 ? 5 : 8, rows = keys / columns, gap = 4;
        sd::RgbImage sheet{columns * (n + gap), rows * (n + gap), {}};
        // The grey background keeps the edges of the black keys visible.
        sheet.pixels.assign(std::size_t{sheet.width} * sheet.height * 3, 90);
        for (unsigned key = 0; key < keys; ++key) {
            auto bytes = sd::convert_key_image(model, kiosk_input::render_key_label(static_cast<std::uint8_t>(key)));
            ASSERT_TRUE(bytes.ok());
            const auto img = decode_key_image(model, *bytes);
            // Key 7 of the Original is in column 2 of row 1, so with 72 + 4 pixels per cell it
            // starts at (152, 76).
            const unsigned ox = key % columns * (n + gap), oy = key / columns * (n + gap);
            for (unsigned y = 0; y < n; ++y)
                std::copy_n(&img.pixels[y * n * 3], n * 3, &sheet.pixels[((oy + y) * sheet.width + ox) * 3]);
        }
        const auto path = dir / (std::string(sd::model_name(model)) + "-keys-as-sent.png");
        write_png(path, sheet);
        // Stored blocks do not compress, so a complete file is larger than its pixels; a smaller
        // one was cut short.
        EXPECT_GT(std::filesystem::file_size(path), sheet.pixels.size());
    }
}
