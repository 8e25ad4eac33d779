/*
 * Translates between operations on a Stream Deck and the HID reports that each model understands.
 * A table of models and a few grouping tests decide the sizes, image formats and report layouts,
 * so the free functions work without a device. StreamDeck adds the opened device and a queue:
 * set_key_image encodes an image and queues it, and nothing reaches the key until flush cuts it
 * into pages and writes them in order. Input runs the other way, from one report read into a
 * zeroed buffer to key states, another kind of input or no data. Brightness and serial number
 * travel as feature reports and bypass the queue.
 */
#include "streamdeck.hpp"
#include "text.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace kiosk_input::streamdeck {
namespace {

constexpr std::size_t ORIGINAL_IMAGE_REPORT_LENGTH = 8191;
constexpr std::size_t IMAGE_REPORT_LENGTH = 1024;
// Bytes kept free at the start of each image page in the Original and Mini families. This leaves
// 8191 - 16 = 8175 bytes of image per page for the Original and 1024 - 16 = 1008 for the Minis.
constexpr std::size_t LONG_HEADER_LENGTH = 16;
// The header of the other models, which leaves 1024 - 8 = 1016 bytes of image per page.
constexpr std::size_t SHORT_HEADER_LENGTH = 8;
// Every model sends its input (key states, touch strip, dials) as report 1;
// anything else on the interface is not meant for this decoder.
constexpr std::uint8_t INPUT_REPORT_ID = 0x01;

// The facts that differ from model to model; the public lookups below read them through info.
struct ModelInfo {
    Model model;
    std::string_view name;
    std::uint16_t product_id;
    std::uint8_t keys;
};

// A new model needs a row here and a larger array size; without a row, info throws for it and
// model_from_product_id does not recognise it.
constexpr std::array<ModelInfo, 15> MODELS{{
    {Model::Original, "Original", 0x0060, 15},
    {Model::OriginalV2, "OriginalV2", 0x006D, 15},
    {Model::Mini, "Mini", 0x0063, 6},
    {Model::Xl, "Xl", 0x006C, 32},
    {Model::XlV2, "XlV2", 0x008F, 32},
    {Model::Mk2, "Mk2", 0x0080, 15},
    {Model::Mk2Scissor, "Mk2Scissor", 0x00A5, 15},
    {Model::MiniMk2, "MiniMk2", 0x0090, 6},
    {Model::MiniDiscord, "MiniDiscord", 0x00B3, 6},
    {Model::Neo, "Neo", 0x009A, 8},
    {Model::Pedal, "Pedal", 0x0086, 3},
    {Model::Plus, "Plus", 0x0084, 8},
    {Model::MiniMk2Module, "MiniMk2Module", 0x00B8, 6},
    {Model::Mk2Module, "Mk2Module", 0x00B9, 15},
    {Model::XlV2Module, "XlV2Module", 0x00BA, 32},
}};

// The returned reference points into the constant table and stays valid for the whole run.
const ModelInfo& info(Model model) {
    for (const auto& m : MODELS)
        if (m.model == model) return m;
    throw std::logic_error("unknown Stream Deck model");
}

// These models share one image format and the 19-byte input report.
bool is_mk2_like(Model model) {
    return model == Model::OriginalV2 || model == Model::Mk2 || model == Model::Mk2Scissor ||
           model == Model::Mk2Module;
}

bool is_xl(Model model) { return model == Model::Xl || model == Model::XlV2 || model == Model::XlV2Module; }

}  // namespace

std::string_view model_name(Model model) { return info(model).name; }
std::uint16_t product_id(Model model) { return info(model).product_id; }
std::uint8_t key_count(Model model) { return info(model).keys; }

// An unknown product id is an ordinary result here, not an error: list_stream_decks skips such
// devices.
std::optional<Model> model_from_product_id(std::uint16_t product_id) {
    for (const auto& m : MODELS)
        if (m.product_id == product_id) return m.model;
    return std::nullopt;
}

// Selects the layout of image, brightness and serial reports. A model not named in a case falls
// into Other, so a new one gets that layout unless it is added above.
Family family(Model model) {
    switch (model) {
        case Model::Original:
            return Family::Original;
        case Model::Mini:
        case Model::MiniMk2:
        case Model::MiniDiscord:
        case Model::MiniMk2Module:
            return Family::Mini;
        default:
            return Family::Other;
    }
}

// The Pedal reaches the last return and gets a default-built format; check_key_image looks at the
// encoding to tell whether a model has a screen.
ImageFormat image_format(Model model) {
    if (model == Model::Original) return {72, false, true, true, Encoding::Bmp};
    if (is_mk2_like(model)) return {72, false, true, true, Encoding::Jpeg};
    if (family(model) == Family::Mini) return {80, true, true, false, Encoding::Bmp};
    if (is_xl(model) || model == Model::Neo) return {96, false, true, true, Encoding::Jpeg};
    if (model == Model::Plus) return {120, false, false, false, Encoding::Jpeg};
    return {};  // Pedal
}

// Each length is the offset of the first key byte plus the number of states that decode_input
// reads: 1 + 15 = 16 for the Original, 1 + 6 = 7 for the Minis, 4 + 3 = 7 for the Pedal, 4 + 15 =
// 19, 4 + 32 = 36 and 4 + 10 = 14. Change the two functions together.
std::size_t input_report_length(Model model) {
    if (model == Model::Original) return 16;
    if (family(model) == Family::Mini || model == Model::Pedal) return 7;
    if (is_mk2_like(model)) return 19;
    if (is_xl(model)) return 36;
    return 14;  // Neo, Plus
}

std::size_t image_report_length(Model model) {
    return family(model) == Family::Original ? ORIGINAL_IMAGE_REPORT_LENGTH : IMAGE_REPORT_LENGTH;
}

Result<std::vector<std::uint8_t>> convert_key_image(Model model, const RgbaImage& image) {
    return encode_key_image(image_format(model), image);
}

// Mirrors the key within its row of five on the Original: key 0 becomes 4, key 6 becomes 5 + (4 -
// 1) = 8, and key 7 stays 7. Applying it twice gives the key back, so the same function serves for
// sending images and for reading key states.
std::uint8_t wire_key(Model model, std::uint8_t key) {
    if (model != Model::Original) return key;
    return static_cast<std::uint8_t>(key / 5 * 5 + (4 - key % 5));
}

Status check_key_image(Model model, std::uint8_t key) {
    if (key >= key_count(model)) return Error(std::string(INVALID_KEY_INDEX_TEXT));
    if (image_format(model).encoding == Encoding::None) return Error(std::string(NO_SCREEN_TEXT));
    return {};
}

// Cuts an encoded image into full-length reports, each with its own header. With 1016 bytes of
// room, 2500 bytes become pages of 1016, 1016 and 468. The key is not checked here; flush calls
// check_key_image first.
std::vector<std::vector<std::uint8_t>> image_reports(Model model, std::uint8_t key,
                                                     std::span<const std::uint8_t> image) {
    const Family fam = family(model);
    const std::size_t length = image_report_length(model);
    const std::size_t header = fam == Family::Other ? SHORT_HEADER_LENGTH : LONG_HEADER_LENGTH;
    std::size_t payload = length - header;
    // The Original takes an image in two halves; an image too large for
    // that still goes out in pages no longer than the report has room for.
    if (fam == Family::Original) payload = std::clamp<std::size_t>(image.size() / 2, 1, payload);

    std::vector<std::vector<std::uint8_t>> reports;
    std::size_t sent = 0;
    // The end is tested inside the loop, so an empty image still produces one page, marked as the
    // last.
    for (std::size_t page = 0;; ++page) {
        const std::size_t remaining = image.size() - sent;
        const std::size_t this_length = std::min(remaining, payload);
        // Less or equal, so an image that fills its final page exactly is not followed by an empty
        // one.
        const bool last = remaining <= payload;
        // A fresh zeroed report for each page: the space after a short payload is sent as zeros,
        // with no leftovers from the page before.
        std::vector<std::uint8_t> report(length, 0);
        report[0] = 0x02;
        if (fam == Family::Other) {
            report[1] = 0x07;
            report[2] = key;
            report[3] = last ? 1 : 0;
            // This layout states how many bytes of the page are image data; the layout in the else
            // branch carries no such count.
            put_le16(report, 4, static_cast<std::uint32_t>(this_length));
            put_le16(report, 6, static_cast<std::uint32_t>(page));
        } else {
            report[1] = 0x01;
            // The Original counts its pages from 1, the Minis from 0.
            report[2] = static_cast<std::uint8_t>(fam == Family::Original ? page + 1 : page);
            report[4] = last ? 1 : 0;
            // Keys count from 1 in this layout, after the mirroring: key 0 is sent as 5 on the
            // Original and as 1 on a Mini.
            report[5] = static_cast<std::uint8_t>(wire_key(model, key) + 1);
        }
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(sent), this_length, report.begin() + header);
        sent += this_length;
        reports.push_back(std::move(report));
        if (last) break;
    }
    return reports;
}

// Values above 100 are sent as 100. The report length is part of the format: 32 bytes for the
// Other family, 17 for the rest.
std::vector<std::uint8_t> brightness_report(Model model, std::uint8_t percent) {
    const std::uint8_t p = std::min<std::uint8_t>(percent, 100);
    if (family(model) == Family::Other) {
        std::vector<std::uint8_t> report(32, 0);
        report[0] = 0x03;
        report[1] = 0x08;
        report[2] = p;
        return report;
    }
    std::vector<std::uint8_t> report(17, 0);
    const std::uint8_t head[] = {0x05, 0x55, 0xAA, 0xD1, 0x01};
    std::copy(std::begin(head), std::end(head), report.begin());
    report[5] = p;
    return report;
}

// Shared by StreamDeck::serial_number, which uses the id and length for the request, and
// parse_serial, which uses the text offset on the answer.
SerialRequest serial_request(Model model) {
    if (model == Model::Original || model == Model::Mini) return {0x03, 17, 5};
    if (family(model) == Family::Mini) return {0x03, 32, 5};
    return {0x06, 32, 2};
}

// A report that ends at or before the text offset yields an empty serial number, not an error.
// Bytes of value 1 are dropped from the text; this cannot break a multi-byte character, whose
// bytes are all 0x80 or above.
Result<std::string> parse_serial(Model model, std::span<const std::uint8_t> report) {
    const std::size_t offset = serial_request(model).text_offset;
    auto text = report.size() > offset ? report.subspan(offset) : std::span<const std::uint8_t>{};
    if (!kiosk_runtime::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()))) return Error(std::string(INVALID_TEXT_TEXT));
    std::string out;
    for (std::uint8_t b : text)
        if (b != 0x01) out += static_cast<char>(b);
    return out;
}

Result<DeviceInput> decode_input(Model model, std::span<const std::uint8_t> report) {
    // Must stay first: the fixed indexes below rely on this length and are not checked again.
    if (report.size() < input_report_length(model))
        return Error("input report of " + std::to_string(report.size()) + " bytes is too short");
    // Byte 0 still zero: nothing arrived. Another report id: not input.
    if (report[0] != INPUT_REPORT_ID) return DeviceInput{NoData{}};

    // Reads one byte per key, any non-zero value meaning pressed. first + count must not exceed
    // the model's input report length.
    auto states = [&](std::size_t first, std::size_t count) {
        KeyStates ks;
        for (std::size_t i = 0; i < count; ++i) ks.pressed.push_back(report[first + i] != 0);
        return DeviceInput{std::move(ks)};
    };
    // Puts the states into the program's key order: key 0 is read from byte 1 + 4 = 5 and key 4
    // from byte 1.
    if (model == Model::Original) {
        KeyStates ks;
        for (std::uint8_t k = 0; k < key_count(model); ++k) ks.pressed.push_back(report[1 + wire_key(model, k)] != 0);
        return DeviceInput{std::move(ks)};
    }
    if (family(model) == Family::Mini) return states(1, 6);
    if (model == Model::Plus) {
        // On the Plus, byte 1 tells which kind of input follows; a touch or dial report is
        // recognised but its contents are not passed on.
        switch (report[1]) {
            case 0:
                return states(4, 10);
            case 2:
                return DeviceInput{TouchStripInput{}};
            case 3:
                return DeviceInput{DialInput{}};
            default:
                return Error(std::string(BAD_DATA_TEXT));
        }
    }
    if (model == Model::Neo) return states(4, 10);
    // The count follows from the report length: 19 - 4 = 15 keys, 36 - 4 = 32, or 7 - 4 = 3 for
    // the Pedal.
    return states(4, input_report_length(model) - 4);  // Mk2-like, Xl, Pedal
}

std::vector<Listed> list_stream_decks(const std::vector<hid::DeviceInfo>& devices) {
    std::vector<Listed> out;
    std::set<std::pair<Model, std::string>> seen;
    for (const auto& d : devices) {
        // Devices without a serial number are left out, since the listing identifies a deck by
        // model and serial number and open asks for both.
        if (d.vendor_id != VENDOR_ID || !d.serial_number) continue;
        auto model = model_from_product_id(d.product_id);
        if (!model) continue;
        // A device shows one entry per HID interface; list it once.
        if (!seen.emplace(*model, *d.serial_number).second) continue;
        out.push_back({*model, *d.serial_number});
    }
    return out;
}

Result<StreamDeck> StreamDeck::open(hid::Backend& backend, Model model, const std::string& serial_number) {
    auto device = backend.open(VENDOR_ID, product_id(model), serial_number);
    if (!device) return std::move(device).error();
    return StreamDeck(std::move(*device), model);
}

Result<std::string> StreamDeck::serial_number() {
    const SerialRequest request = serial_request(model_);
    // Byte 0 of the buffer names the feature report wanted; the answer overwrites the same buffer.
    std::vector<std::uint8_t> buffer(request.length, 0);
    buffer[0] = request.report_id;
    auto received = device_->get_feature_report(buffer);
    if (!received) return std::move(received).error();
    // Drops the part that was not filled, so it does not end up in the serial number. The min
    // keeps resize from growing the buffer.
    buffer.resize(std::min(*received, buffer.size()));
    return parse_serial(model_, buffer);
}

// A second image for a queued key replaces the first and keeps its place in the queue, so a flush
// sends one image per key. If encoding fails, the queue is unchanged. The key index is not checked
// until flush.
Status StreamDeck::set_key_image(std::uint8_t key, const RgbaImage& image) {
    auto bytes = convert_key_image(model_, image);
    if (!bytes) return std::move(bytes).error();
    auto same_key = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedImage& q) { return q.key == key; });
    if (same_key != queue_.end())
        same_key->bytes = std::move(*bytes);
    else
        queue_.push_back({key, std::move(*bytes)});
    return {};
}

Status StreamDeck::flush() {
    // The queue is emptied before anything is written. If the second of three images fails, the
    // first has been sent, and the second and third are gone and must be set again.
    auto queue = std::exchange(queue_, {});
    for (const auto& image : queue) {
        if (auto ok = check_key_image(model_, image.key); !ok) return ok;
        for (const auto& report : image_reports(model_, image.key, image.bytes))
            if (auto ok = device_->write(report); !ok) return ok;
    }
    return {};
}

Status StreamDeck::set_brightness(std::uint8_t percent) {
    return device_->send_feature_report(brightness_report(model_, percent));
}

Result<DeviceInput> StreamDeck::read_input(std::chrono::milliseconds timeout) {
    // The zeros matter: when the time-out passes without a report, byte 0 is still 0 and
    // decode_input answers NoData.
    std::vector<std::uint8_t> buffer(input_report_length(model_), 0);
    auto received = device_->read(buffer, timeout);
    if (!received) return std::move(received).error();
    // Decodes the full-size buffer rather than the received part, so a read that brought nothing
    // counts as no data and not as a report that is too short.
    return decode_input(model_, buffer);
}

}  // namespace kiosk_input::streamdeck
