/*
 * Checks the Stream Deck wire protocol at two levels. The free functions come first: they are fed
 * plain bytes and model values, and the reports, serials and decoded inputs they return are
 * compared byte by byte with numbers written out here. The later fixture opens a device handle on
 * a fake HID backend, whose per-device state scripts what the handle reads and records what it
 * writes. A test there has to open its deck before it touches that state, because opening is what
 * registers the fake device. Synthetic images and reports come from small helpers, so each
 * expected offset can be worked out by hand.
 */
#include "streamdeck.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_hid.hpp"

namespace kiosk_input::streamdeck {
// Readable failures: which keys a decoded report holds down.
void PrintTo(const KeyStates& states, std::ostream* os) {
    *os << "keys down:";
    // Prints indices rather than a row of booleans: keys 0 and 5 held give "keys down: 0 5", and
    // with nothing held only the prefix appears.
    for (std::size_t i = 0; i < states.pressed.size(); ++i)
        if (states.pressed[i]) *os << ' ' << i;
}
}  // namespace kiosk_input::streamdeck

namespace sd = kiosk_input::streamdeck;
using kiosk_test::Bytes;
using sd::Model;

namespace {

// The step of 7 shares no factor with 256, so the pattern (1, 8, 15, ...) repeats only after 256
// bytes. The page sizes used below are not multiples of 256, so a page that is swapped, repeated
// or shifted shows up as a mismatch.
Bytes counting_bytes(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
}

// Puts the image back together from its pages. With short_header the payload length is read from
// the report itself, so padding is left out; without it all bytes after the header are taken, and
// the caller has to cut the last page's padding off.
Bytes concat_payloads(const std::vector<Bytes>& reports, std::size_t header, bool short_header) {
    Bytes out;
    for (const auto& r : reports) {
        // The length is little-endian: 0xD4 in byte 4 and 0x01 in byte 5 make 212 + 256 = 468. The
        // header and this length together must not exceed the report, since the insert below is
        // not bounds-checked.
        std::size_t len = short_header ? (r[4] | (r[5] << 8)) : r.size() - header;
        out.insert(out.end(), r.begin() + header, r.begin() + header + len);
    }
    return out;
}

}  // namespace

// One row per model: everything the rest of the protocol derives from it.
struct ModelRow {
    Model model;
    const char* name;
    std::uint16_t product_id;
    // Keys only. Neo has 8 here, although its decoded input carries 10 states because two touch
    // points follow the keys.
    int keys;
    sd::Family family;
    // Side of the square key image in pixels; 0 goes with Encoding::None for a model without
    // screens.
    unsigned image_size;
    sd::Encoding encoding;
    // Header bytes plus one byte per state: Xl has 4 + 32 = 36, Mini 1 + 6 = 7, and Neo 4 + 8 + 2
    // = 14.
    std::size_t input_length;
    // Full size of one image page including its header; shorter payloads are padded up to it.
    std::size_t image_report_length;
    std::uint8_t serial_id;
    // Differs even inside one family: Mini asks for 17 bytes and MiniMk2 for 32, with the same
    // report id and text offset.
    std::size_t serial_length;
    std::size_t serial_offset;
};

const ModelRow MODEL_TABLE[] = {
    {Model::Original, "Original", 0x0060, 15, sd::Family::Original, 72, sd::Encoding::Bmp, 16, 8191, 3, 17, 5},
    {Model::OriginalV2, "OriginalV2", 0x006D, 15, sd::Family::Other, 72, sd::Encoding::Jpeg, 19, 1024, 6, 32, 2},
    {Model::Mini, "Mini", 0x0063, 6, sd::Family::Mini, 80, sd::Encoding::Bmp, 7, 1024, 3, 17, 5},
    {Model::Xl, "Xl", 0x006C, 32, sd::Family::Other, 96, sd::Encoding::Jpeg, 36, 1024, 6, 32, 2},
    {Model::XlV2, "XlV2", 0x008F, 32, sd::Family::Other, 96, sd::Encoding::Jpeg, 36, 1024, 6, 32, 2},
    {Model::Mk2, "Mk2", 0x0080, 15, sd::Family::Other, 72, sd::Encoding::Jpeg, 19, 1024, 6, 32, 2},
    {Model::Mk2Scissor, "Mk2Scissor", 0x00A5, 15, sd::Family::Other, 72, sd::Encoding::Jpeg, 19, 1024, 6, 32, 2},
    {Model::MiniMk2, "MiniMk2", 0x0090, 6, sd::Family::Mini, 80, sd::Encoding::Bmp, 7, 1024, 3, 32, 5},
    {Model::MiniDiscord, "MiniDiscord", 0x00B3, 6, sd::Family::Mini, 80, sd::Encoding::Bmp, 7, 1024, 3, 32, 5},
    {Model::Neo, "Neo", 0x009A, 8, sd::Family::Other, 96, sd::Encoding::Jpeg, 14, 1024, 6, 32, 2},
    {Model::Pedal, "Pedal", 0x0086, 3, sd::Family::Other, 0, sd::Encoding::None, 7, 1024, 6, 32, 2},
    {Model::Plus, "Plus", 0x0084, 8, sd::Family::Other, 120, sd::Encoding::Jpeg, 14, 1024, 6, 32, 2},
    {Model::MiniMk2Module, "MiniMk2Module", 0x00B8, 6, sd::Family::Mini, 80, sd::Encoding::Bmp, 7, 1024, 3, 32, 5},
    {Model::Mk2Module, "Mk2Module", 0x00B9, 15, sd::Family::Other, 72, sd::Encoding::Jpeg, 19, 1024, 6, 32, 2},
    {Model::XlV2Module, "XlV2Module", 0x00BA, 32, sd::Family::Other, 96, sd::Encoding::Jpeg, 36, 1024, 6, 32, 2},
};

TEST(StreamDeckModels, TableMatchesEveryModel) {
    // A model added to ALL_MODELS without a row here fails at once instead of going unchecked.
    ASSERT_EQ(std::size(MODEL_TABLE), sd::ALL_MODELS.size());
    for (const auto& row : MODEL_TABLE) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sd::model_name(row.model), row.name);
        EXPECT_EQ(sd::product_id(row.model), row.product_id);
        // Checks the way back from the id as well, so two models that shared a product id could
        // not both pass.
        EXPECT_EQ(sd::model_from_product_id(row.product_id), row.model);
        EXPECT_EQ(sd::key_count(row.model), row.keys);
        EXPECT_EQ(sd::family(row.model), row.family);
        EXPECT_EQ(sd::image_format(row.model).size, row.image_size);
        EXPECT_EQ(sd::image_format(row.model).encoding, row.encoding);
        EXPECT_EQ(sd::input_report_length(row.model), row.input_length);
        EXPECT_EQ(sd::image_report_length(row.model), row.image_report_length);
        auto serial = sd::serial_request(row.model);
        EXPECT_EQ(serial.report_id, row.serial_id);
        EXPECT_EQ(serial.length, row.serial_length);
        EXPECT_EQ(serial.text_offset, row.serial_offset);
    }
    // An id that belongs to no row must give no model, not a neighbouring one.
    EXPECT_FALSE(sd::model_from_product_id(0x0061));
}

// 15,606 bytes is a 72 x 72 BMP: 54 bytes of header and 72 * 72 * 3 of pixels. Each half is 7,803
// bytes, which fits the 8,191 - 16 = 8,175 bytes of room in a report and leaves 372 bytes of zero
// padding.
TEST(StreamDeckImageReports, OriginalBmpGoesOutInTwoHalves) {
    const Bytes image = counting_bytes(15'606);
    auto reports = sd::image_reports(Model::Original, 0, image);
    ASSERT_EQ(reports.size(), 2u);
    for (std::size_t page = 0; page < 2; ++page) {
        const Bytes& r = reports[page];
        ASSERT_EQ(r.size(), 8191u);
        EXPECT_EQ(r[0], 0x02);
        EXPECT_EQ(r[1], 0x01);
        // Pages count from 1 on this model, while Mini and Mk2 count from 0.
        EXPECT_EQ(r[2], page + 1);
        EXPECT_EQ(r[3], 0x00);
        // Marks the last page; it must be set on that page alone.
        EXPECT_EQ(r[4], page == 1 ? 1 : 0);
        EXPECT_EQ(r[5], 5);  // key 0 sits at wire position 4
        EXPECT_TRUE(std::all_of(r.begin() + 6, r.begin() + 16, [](auto b) { return b == 0; }));
        EXPECT_TRUE(std::equal(r.begin() + 16, r.begin() + 16 + 7803, image.begin() + page * 7803));
        EXPECT_TRUE(std::all_of(r.begin() + 16 + 7803, r.end(), [](auto b) { return b == 0; }));
    }
}

TEST(StreamDeckImageReports, OriginalImageLargerThanTwoReportsStaysInBounds) {
    // Two halves would not fit: pages are cut to the report's room instead.
    const Bytes image = counting_bytes(20'000);
    auto reports = sd::image_reports(Model::Original, 0, image);
    // Half of 20,000 is more than the 8,175 bytes of room, so the pages carry 8,175, 8,175 and
    // 3,650 bytes.
    ASSERT_EQ(reports.size(), 3u);
    Bytes carried;
    for (std::size_t page = 0; page < reports.size(); ++page) {
        ASSERT_EQ(reports[page].size(), 8191u);
        EXPECT_EQ(reports[page][2], page + 1);
        EXPECT_EQ(reports[page][4], page + 1 == reports.size() ? 1 : 0);
        // Takes the padding along too: 3 * 8,175 = 24,525 bytes are collected, and the 4,525 after
        // the image are checked to be zero below.
        carried.insert(carried.end(), reports[page].begin() + 16, reports[page].end());
    }
    ASSERT_GE(carried.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), carried.begin()));
    EXPECT_TRUE(std::all_of(carried.begin() + static_cast<std::ptrdiff_t>(image.size()), carried.end(),
                            [](auto b) { return b == 0; }));
}

// Rows are five keys wide and run the other way on the wire, and the byte sent is the position
// plus one. Key 7 is row 1, column 2, so it goes to 5 + (4 - 2) = 7 and is sent as 8; key 14 is
// row 2, column 4, goes to 10 and is sent as 11.
TEST(StreamDeckImageReports, OriginalKeysAreMirroredInEachRow) {
    const std::pair<int, int> cases[] = {{0, 5}, {4, 1}, {5, 10}, {7, 8}, {14, 11}};
    for (auto [key, wire_byte] : cases) {
        auto reports = sd::image_reports(Model::Original, static_cast<std::uint8_t>(key), counting_bytes(100));
        EXPECT_EQ(reports[0][5], wire_byte) << "key " << key;
    }
    // Other models keep the index.
    EXPECT_EQ(sd::image_reports(Model::Mini, 4, counting_bytes(10))[0][5], 5);
    // Mk2 sends the bare index in byte 2, whereas Mini sends the index plus one in byte 5.
    EXPECT_EQ(sd::image_reports(Model::Mk2, 4, counting_bytes(10))[0][2], 4);
}

TEST(StreamDeckImageReports, Mk2PagesCarryLengthAndIndex) {
    const Bytes image = counting_bytes(2'500);
    auto reports = sd::image_reports(Model::Mk2, 9, image);
    ASSERT_EQ(reports.size(), 3u);
    // A page has room for 1,024 - 8 = 1,016 bytes, which leaves 2,500 - 2 * 1,016 = 468 for the
    // last one.
    const int lengths[] = {1016, 1016, 468};
    for (std::size_t page = 0; page < 3; ++page) {
        const Bytes& r = reports[page];
        ASSERT_EQ(r.size(), 1024u);
        EXPECT_EQ(r[0], 0x02);
        EXPECT_EQ(r[1], 0x07);
        EXPECT_EQ(r[2], 9);
        EXPECT_EQ(r[3], page == 2 ? 1 : 0);
        EXPECT_EQ(r[4] | (r[5] << 8), lengths[page]);
        // The page number takes two bytes, low byte first, and starts at 0.
        EXPECT_EQ(r[6] | (r[7] << 8), static_cast<int>(page));
        EXPECT_TRUE(std::all_of(r.begin() + 8 + lengths[page], r.end(), [](auto b) { return b == 0; }));
    }
    // The lengths in the headers already exclude the padding, so the joined bytes must equal the
    // image without any trimming.
    EXPECT_EQ(concat_payloads(reports, 8, true), image);
}

TEST(StreamDeckImageReports, MiniPagesCountFromZero) {
    const Bytes image = counting_bytes(19'254);  // an 80 x 80 BMP
    auto reports = sd::image_reports(Model::Mini, 5, image);
    ASSERT_EQ(reports.size(), 20u);  // 19 full pages of 1008 and 102 bytes
    for (std::size_t page = 0; page < reports.size(); ++page) {
        EXPECT_EQ(reports[page][2], page);
        EXPECT_EQ(reports[page][4], page + 1 == reports.size() ? 1 : 0);
        // Key 5 plus one; there is no mirroring on this model.
        EXPECT_EQ(reports[page][5], 6);
    }
    Bytes joined = concat_payloads(reports, 16, false);
    // These headers carry no length, so the join holds 20 * 1,008 = 20,160 bytes, and the 906
    // bytes of padding have to go before comparing.
    joined.resize(image.size());
    EXPECT_EQ(joined, image);
}

// With the image an exact multiple of the page room, the last-page mark belongs on the second full
// page; an extra empty page to carry it would be wrong.
TEST(StreamDeckImageReports, ExactFitEndsOnTheFullPage) {
    auto reports = sd::image_reports(Model::Xl, 0, counting_bytes(2 * 1016));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1][3], 1);
}

// The index is judged before the screen: Pedal has keys 0 to 2, so key 0 is refused for having no
// screen, but key 3 for being out of range. The other rows sit on either side of a model's last
// key.
TEST(StreamDeckImageReports, KeysOutsideTheModelAreRefused) {
    struct Case {
        Model model;
        std::uint8_t key;
        std::string_view error;  // empty: accepted
    } cases[] = {
        {Model::Original, 14, ""},       {Model::Original, 15, sd::INVALID_KEY_INDEX_TEXT},
        {Model::Mk2, 15, sd::INVALID_KEY_INDEX_TEXT}, {Model::Xl, 31, ""},
        {Model::XlV2, 32, sd::INVALID_KEY_INDEX_TEXT}, {Model::Neo, 8, sd::INVALID_KEY_INDEX_TEXT},
        {Model::Plus, 7, ""},            {Model::Mini, 6, sd::INVALID_KEY_INDEX_TEXT},
        {Model::Pedal, 0, sd::NO_SCREEN_TEXT}, {Model::Pedal, 3, sd::INVALID_KEY_INDEX_TEXT},
    };
    for (const auto& c : cases) {
        auto status = sd::check_key_image(c.model, c.key);
        SCOPED_TRACE(std::string(sd::model_name(c.model)) + " key " + std::to_string(c.key));
        if (c.error.empty()) {
            EXPECT_TRUE(status.ok());
        } else {
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(status.error().text(), c.error);
        }
    }
}

TEST(StreamDeckBrightness, ReportsPerFamily) {
    Bytes mini(17, 0);
    // The last byte is the percentage, 0x3C = 60; the other 11 of the 17 bytes stay zero.
    const Bytes mini_head = {0x05, 0x55, 0xAA, 0xD1, 0x01, 0x3C};
    std::copy(mini_head.begin(), mini_head.end(), mini.begin());
    EXPECT_EQ(sd::brightness_report(Model::Mini, 60), mini);
    EXPECT_EQ(sd::brightness_report(Model::Original, 60), mini);

    Bytes xl(32, 0);
    xl[0] = 0x03, xl[1] = 0x08, xl[2] = 0x3C;
    EXPECT_EQ(sd::brightness_report(Model::Xl, 60), xl);
    // Pedal has no screen, yet it still gets the report of its family and no error.
    EXPECT_EQ(sd::brightness_report(Model::Pedal, 60), xl);

    // Values above 100 are clamped, not wrapped or refused. The percentage sits in byte 2 here and
    // in byte 5 for the Mini family.
    EXPECT_EQ(sd::brightness_report(Model::Mk2, 250)[2], 100);
    EXPECT_EQ(sd::brightness_report(Model::MiniMk2, 101)[5], 100);
}

// Bytes of value 0x01 are dropped wherever they stand in the text, so 'A', 'B', 0x01, 'C' reads as
// "ABC". A report with nothing else, or one that ends before the text offset, gives an empty
// serial and not an error.
TEST(StreamDeckSerial, ParsedFromTheModelsOffset) {
    struct Case {
        Model model;
        Bytes report;
        std::string expected;
    } cases[] = {
        // Original and Mini: text from byte 5.
        {Model::Original, {0x03, 0x0C, 0x01, 0x02, 0x03, 'A', 'B', 0x01, 'C'}, "ABC"},
        {Model::MiniMk2, {0x03, 0, 0, 0, 0, 'M', 'K', '2'}, "MK2"},
        // The rest: text from byte 2.
        {Model::Xl, {0x06, 0x0C, 'C', 'L', 0x01, '1', '2'}, "CL12"},
        {Model::Plus, {0x06, 0x0C, 0x01, 0x01}, ""},
        // Shorter than the offset: nothing to read.
        {Model::Mini, {0x03, 0x00}, ""},
    };
    for (const auto& c : cases) {
        auto serial = sd::parse_serial(c.model, c.report);
        ASSERT_TRUE(serial.ok()) << serial.error().text();
        EXPECT_EQ(*serial, c.expected);
    }
}

// Each report is malformed from byte 2 on, where Xl's text starts. 0xFF occurs nowhere in UTF-8;
// the parser has to report such text instead of passing it on or replacing characters.
TEST(StreamDeckSerial, InvalidUtf8IsAnError) {
    const Bytes bad[] = {
        {0x06, 0x00, 'A', 0xFF},
        {0x06, 0x00, 0xC3},              // cut off
        {0x06, 0x00, 0xC0, 0x80},        // overlong NUL
        {0x06, 0x00, 0xED, 0xA0, 0x80},  // surrogate
    };
    for (const auto& report : bad) {
        auto serial = sd::parse_serial(Model::Xl, report);
        ASSERT_FALSE(serial.ok());
        EXPECT_EQ(serial.error().text(), sd::INVALID_TEXT_TEXT);
    }
    // Valid multi-byte text passes.
    auto ok = sd::parse_serial(Model::Xl, Bytes{0x06, 0x00, 0xC3, 0xA9});
    ASSERT_TRUE(ok.ok());
    // The two-byte character comes back unchanged.
    EXPECT_EQ(*ok, "\xC3\xA9");
}

namespace {

// Builds a report of the model's exact input length with the given {offset, value} pairs set and
// zeros elsewhere. Offsets must lie inside that length, as the write is unchecked. Byte 0 stays 0
// unless it is set, which decodes as no data.
Bytes report_of(Model model, std::initializer_list<std::pair<std::size_t, std::uint8_t>> set) {
    Bytes r(sd::input_report_length(model), 0);
    for (auto [at, v] : set) r[at] = v;
    return r;
}

// n is the number of states the decoder returns, touch points included, and each key must be below
// it.
std::vector<bool> pressed_at(std::size_t n, std::initializer_list<std::size_t> keys) {
    std::vector<bool> v(n, false);
    for (auto k : keys) v[k] = true;
    return v;
}

}  // namespace

// Byte 0 must be 1 before anything else is looked at. On Plus, byte 1 then picks the kind: 0 for
// keys, 2 for the touch strip, 3 for the dials. Original mirrors its rows here too: key 6 is row
// 1, column 1, so position 5 + 3 = 8 and byte 9. That row sends the value 2, which shows that a
// key counts as down for a value other than 1.
TEST(StreamDeckInput, DecodedPerFamily) {
    struct Case {
        const char* what;
        Model model;
        Bytes report;
        sd::DeviceInput expected;
    } cases[] = {
        {"nothing arrived", Model::Xl, report_of(Model::Xl, {{4, 1}}), sd::NoData{}},
        {"Original key 0 is byte 5", Model::Original, report_of(Model::Original, {{0, 1}, {5, 1}}),
         sd::KeyStates{pressed_at(15, {0})}},
        {"Original key 14 is byte 11", Model::Original, report_of(Model::Original, {{0, 1}, {11, 1}}),
         sd::KeyStates{pressed_at(15, {14})}},
        {"Original key 6 is byte 9", Model::Original, report_of(Model::Original, {{0, 1}, {9, 2}}),
         sd::KeyStates{pressed_at(15, {6})}},
        {"Mini from byte 1", Model::Mini, report_of(Model::Mini, {{0, 1}, {1, 1}, {6, 1}}),
         sd::KeyStates{pressed_at(6, {0, 5})}},
        {"Mk2 from byte 4", Model::Mk2, report_of(Model::Mk2, {{0, 1}, {4, 1}, {18, 1}}),
         sd::KeyStates{pressed_at(15, {0, 14})}},
        {"Xl from byte 4", Model::XlV2Module, report_of(Model::XlV2Module, {{0, 1}, {35, 1}}),
         sd::KeyStates{pressed_at(32, {31})}},
        {"Neo with two touch points", Model::Neo, report_of(Model::Neo, {{0, 1}, {11, 1}, {13, 1}}),
         sd::KeyStates{pressed_at(10, {7, 9})}},
        {"Pedal from byte 4", Model::Pedal, report_of(Model::Pedal, {{0, 1}, {6, 1}}),
         sd::KeyStates{pressed_at(3, {2})}},
        {"Plus keys", Model::Plus, report_of(Model::Plus, {{0, 1}, {1, 0}, {4, 1}}),
         sd::KeyStates{pressed_at(10, {0})}},
        {"Plus touch strip", Model::Plus, report_of(Model::Plus, {{0, 1}, {1, 2}, {4, 1}}), sd::TouchStripInput{}},
        {"Plus dials", Model::Plus, report_of(Model::Plus, {{0, 1}, {1, 3}}), sd::DialInput{}},
        {"Plus with nothing", Model::Plus, report_of(Model::Plus, {{1, 9}}), sd::NoData{}},
        // Reports with another id are not key states, whatever they hold.
        {"Original foreign id", Model::Original, report_of(Model::Original, {{0, 2}, {5, 1}}), sd::NoData{}},
        {"Mini foreign id", Model::MiniMk2, report_of(Model::MiniMk2, {{0, 3}, {1, 1}}), sd::NoData{}},
        {"Mk2 foreign id", Model::Mk2, report_of(Model::Mk2, {{0, 2}, {4, 1}}), sd::NoData{}},
        {"Xl foreign id", Model::Xl, report_of(Model::Xl, {{0, 0xFF}, {4, 1}}), sd::NoData{}},
        {"Pedal foreign id", Model::Pedal, report_of(Model::Pedal, {{0, 0x06}, {4, 1}}), sd::NoData{}},
        {"Neo foreign id", Model::Neo, report_of(Model::Neo, {{0, 0x02}, {4, 1}}), sd::NoData{}},
        {"Plus foreign id is no bad data", Model::Plus, report_of(Model::Plus, {{0, 2}, {1, 9}}), sd::NoData{}},
    };
    for (const auto& c : cases) {
        auto input = sd::decode_input(c.model, c.report);
        ASSERT_TRUE(input.ok()) << c.what << ": " << input.error().text();
        EXPECT_EQ(*input, c.expected) << c.what;
    }
}

// The counterpart to the foreign-id rows above: byte 0 is right, so the report is meant to be
// understood, and a kind other than 0, 2 or 3 is an error instead of silence.
TEST(StreamDeckInput, PlusReportOfUnknownKindIsBadData) {
    for (std::uint8_t kind : {1, 4, 0xFF}) {
        auto input = sd::decode_input(Model::Plus, report_of(Model::Plus, {{0, 1}, {1, kind}}));
        ASSERT_FALSE(input.ok());
        EXPECT_EQ(input.error().text(), sd::BAD_DATA_TEXT);
    }
}

TEST(StreamDeckListing, OnlyStreamDecksWithSerialsOnce) {
    using kiosk_input::hid::DeviceInfo;
    std::vector<DeviceInfo> devices = {
        {0x0FD9, 0x006C, "XL1"},
        {0x0FD9, 0x006C, "XL1"},         // second interface of the same device
        {0x0FD9, 0x0063, std::nullopt},  // serial unreadable
        {0x0FD9, 0x1234, "OTHER"},       // not a Stream Deck product
        {0x046D, 0x0060, "MOUSE"},       // another vendor
        {0x0FD9, 0x0060, "ORIG"},
        {0x0FD9, 0x0063, "XL1"},         // same serial, different model
    };
    // Duplicates are judged by model and serial together, so "XL1" stays twice, once per model.
    // The result keeps the order of first appearance.
    std::vector<sd::Listed> expected = {{Model::Xl, "XL1"}, {Model::Original, "ORIG"}, {Model::Mini, "XL1"}};
    EXPECT_EQ(sd::list_stream_decks(devices), expected);
}

// The device handle against the fake transport.
class StreamDeckDevice : public ::testing::Test {
protected:
    kiosk_test::FakeHidBackend backend;

    // Registers the fake device first, so that opening by model and serial finds it. The check is
    // an EXPECT because an ASSERT returns without a value, which a function with a result cannot
    // do.
    sd::StreamDeck open(Model model, const std::string& serial = "S1") {
        backend.add(sd::VENDOR_ID, sd::product_id(model), serial);
        auto deck = sd::StreamDeck::open(backend, model, serial);
        EXPECT_TRUE(deck.ok());
        return std::move(deck).value();
    }
    // State of the device added last. It needs at least one added device, so call it after open().
    kiosk_test::FakeDeviceState& state() { return *backend.devices.back().state; }

    // Fills all four channels with one value; the tests that use it look at headers and write
    // counts, not at pixels.
    static sd::RgbaImage grey(unsigned size) {
        sd::RgbaImage img(size, size);
        std::fill(img.pixels.begin(), img.pixels.end(), 0x80);
        return img;
    }
};

// A device of the right model is present, so only the serial can make the open fail.
TEST_F(StreamDeckDevice, OpenFailsForAnAbsentSerial) {
    backend.add(sd::VENDOR_ID, 0x006C, "A");
    auto deck = sd::StreamDeck::open(backend, Model::Xl, "B");
    ASSERT_FALSE(deck.ok());
    EXPECT_EQ(deck.error().text(), "hidapi error: no such device");
}

TEST_F(StreamDeckDevice, FlushWritesQueuedImagesInOrder) {
    auto deck = open(Model::Original);
    ASSERT_TRUE(deck.set_key_image(3, grey(256)).ok());
    ASSERT_TRUE(deck.set_key_image(0, grey(256)).ok());
    EXPECT_TRUE(state().writes.empty());  // nothing before the flush
    ASSERT_TRUE(deck.flush().ok());
    // Two pages per key. The 256-pixel source must therefore have been scaled to the model's 72
    // pixels, since a BMP of the full size would need far more pages.
    ASSERT_EQ(state().writes.size(), 4u);
    // Key 3 mirrors to position 1 and is sent as 2, key 0 to position 4 and is sent as 5. Key 3
    // comes first because it was queued first, not sorted by index.
    const int expected_key_bytes[] = {2, 2, 5, 5};
    const int expected_pages[] = {1, 2, 1, 2};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(state().writes[i][5], expected_key_bytes[i]);
        EXPECT_EQ(state().writes[i][2], expected_pages[i]);
    }
    // The queue is empty afterwards.
    ASSERT_TRUE(deck.flush().ok());
    EXPECT_EQ(state().writes.size(), 4u);
}

// A flush that cannot be carried out fails with the reason and leaves the
// device without a partial image.
struct FailedFlush {
    // Also becomes the suffix of the test name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    Model model;
    std::vector<std::uint8_t> keys;
    std::optional<std::string> write_failure;  // from the first write on
    std::string_view error;
};

// Keeps GoogleTest from dumping the raw bytes of the struct when it prints the parameter.
void PrintTo(const FailedFlush& c, std::ostream* os) { *os << c.name; }

class StreamDeckFailedFlush : public StreamDeckDevice, public ::testing::WithParamInterface<FailedFlush> {};

TEST_P(StreamDeckFailedFlush, FailsWithTheReasonAndWritesNothing) {
    const auto& c = GetParam();
    auto deck = open(c.model);
    // Queuing succeeds even for a key or model that cannot show an image; the refusal comes only
    // from the flush.
    for (const auto key : c.keys) ASSERT_TRUE(deck.set_key_image(key, grey(256)).ok());
    if (c.write_failure) {
        state().write_failure = *c.write_failure;
        // Zero lets no write through. It is set after opening and queuing, so the flush is the
        // step that meets it.
        state().fail_write_after = 0;
    }
    auto status = deck.flush();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), c.error);
    EXPECT_TRUE(state().writes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamDeckFailedFlush,
    ::testing::Values(FailedFlush{"write_fails", Model::Mk2, {0, 1}, "hidapi error: broken pipe", "hidapi error: broken pipe"},
                      FailedFlush{"pedal_has_no_screen", Model::Pedal, {0}, std::nullopt, sd::NO_SCREEN_TEXT},
                      FailedFlush{"key_outside_the_model", Model::Mini, {6}, std::nullopt, sd::INVALID_KEY_INDEX_TEXT}),
    [](const ::testing::TestParamInfo<FailedFlush>& info) { return std::string(info.param.name); });

TEST_F(StreamDeckDevice, SerialNumberAsksForTheModelsReport) {
    auto deck = open(Model::MiniMk2);
    // The script answers in the model's layout: text from byte 5, with the 0x01 in the middle
    // dropped, which leaves "DL42".
    state().feature_answer = {0x03, 0, 0, 0, 0, 'D', 'L', 0x01, '4', '2'};
    auto serial = deck.serial_number();
    ASSERT_TRUE(serial.ok()) << serial.error().text();
    EXPECT_EQ(*serial, "DL42");
    ASSERT_EQ(state().feature_requests.size(), 1u);
    // The request buffer has MiniMk2's length of 32, not Mini's 17, and carries the report id in
    // its first byte.
    EXPECT_EQ(state().feature_requests[0].size(), 32u);
    EXPECT_EQ(state().feature_requests[0][0], 0x03);
}

TEST_F(StreamDeckDevice, ReadInputReadsTheModelsLength) {
    auto deck = open(Model::Xl);
    Bytes longer(64, 0);
    // Xl reads 36 bytes, so byte 35 is key 31, the last one. Byte 40 lies past that length and
    // must be ignored; decoded, it would be a key 36 the model does not have.
    longer[0] = 1, longer[4 + 31] = 1, longer[40] = 1;
    // Handed out in order, one per read. The third read below finds the script used up, and the
    // fake then reports the device as unplugged.
    state().reads = {kiosk_test::ReadTimeout{}, longer};
    auto first = deck.read_input(std::chrono::milliseconds(200));
    ASSERT_TRUE(first.ok());
    // A timeout is an ordinary result without data, so a polling caller can tell it from a lost
    // device, which comes back as an error.
    EXPECT_EQ(*first, sd::DeviceInput{sd::NoData{}});
    auto second = deck.read_input(std::chrono::milliseconds(200));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, sd::DeviceInput{sd::KeyStates{pressed_at(32, {31})}});
    auto gone = deck.read_input(std::chrono::milliseconds(200));
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().text(), kiosk_test::FAKE_UNPLUG_TEXT);
}
