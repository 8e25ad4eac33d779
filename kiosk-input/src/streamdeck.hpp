// The Elgato Stream Deck protocol: the models, their key image formats
// (the pictures themselves are made in key_image), the reports that carry
// images, brightness, serial numbers and key states,
// and a device handle that speaks them over the HID transport.
//
// Everything that decides bytes is a plain function of the model, so the
// wire format is tested without a device; StreamDeck only moves those
// bytes through a hid::Device.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "hid_transport.hpp"
#include "key_image.hpp"

namespace kiosk_input::streamdeck {

using kiosk_runtime::Error;
using kiosk_runtime::Result;
using kiosk_runtime::Status;

inline constexpr std::uint16_t VENDOR_ID = 0x0FD9;

enum class Model {
    Original,
    OriginalV2,
    Mini,
    Xl,
    XlV2,
    Mk2,
    Mk2Scissor,
    MiniMk2,
    MiniDiscord,
    Neo,
    Pedal,
    Plus,
    MiniMk2Module,
    Mk2Module,
    XlV2Module,
};

inline constexpr std::array ALL_MODELS{
    Model::Original, Model::OriginalV2, Model::Mini,          Model::Xl,        Model::XlV2,
    Model::Mk2,      Model::Mk2Scissor, Model::MiniMk2,       Model::MiniDiscord, Model::Neo,
    Model::Pedal,    Model::Plus,       Model::MiniMk2Module, Model::Mk2Module, Model::XlV2Module,
};

// The report layouts come in three families.
enum class Family { Original, Mini, Other };


std::string_view model_name(Model model);
std::uint16_t product_id(Model model);
std::optional<Model> model_from_product_id(std::uint16_t product_id);
std::uint8_t key_count(Model model);
Family family(Model model);
ImageFormat image_format(Model model);
// Length of one input report read from the device.
std::size_t input_report_length(Model model);
// Length of one key image output report.
std::size_t image_report_length(Model model);

// The error texts of the protocol. HID failures keep the transport's text.
inline constexpr std::string_view NO_SCREEN_TEXT = "the Stream Deck model has no key displays";
inline constexpr std::string_view INVALID_KEY_INDEX_TEXT = "invalid key index";
inline constexpr std::string_view BAD_DATA_TEXT = "bad data in input report";
inline constexpr std::string_view INVALID_TEXT_TEXT = "serial number is not valid UTF-8";

// The bytes a model's key display takes for `image` (empty for a model
// without key displays).
Result<std::vector<std::uint8_t>> convert_key_image(Model model, const RgbaImage& image);

// The key number on the wire: the Original numbers the five columns of
// each row from the other side.
std::uint8_t wire_key(Model model, std::uint8_t key);

// Refuses an image for a key the model cannot show.
Status check_key_image(Model model, std::uint8_t key);
// The output reports that carry `image` to `key`, in the order to write
// them. The key must have passed check_key_image.
std::vector<std::vector<std::uint8_t>> image_reports(Model model, std::uint8_t key,
                                                     std::span<const std::uint8_t> image);

// The feature report that sets the brightness (percent, above 100 is 100).
std::vector<std::uint8_t> brightness_report(Model model, std::uint8_t percent);

struct SerialRequest {
    std::uint8_t report_id = 0;
    std::size_t length = 0;
    std::size_t text_offset = 0;
};
SerialRequest serial_request(Model model);
// The serial number in a received feature report (`report` holds only the
// bytes received).
Result<std::string> parse_serial(Model model, std::span<const std::uint8_t> report);

// What one input read gave.
struct NoData {
    friend bool operator==(const NoData&, const NoData&) = default;
};
struct KeyStates {
    std::vector<bool> pressed;  // key 0 first; the Neo and the Plus append two more
    friend bool operator==(const KeyStates&, const KeyStates&) = default;
};
struct TouchStripInput {
    friend bool operator==(const TouchStripInput&, const TouchStripInput&) = default;
};
struct DialInput {
    friend bool operator==(const DialInput&, const DialInput&) = default;
};
using DeviceInput = std::variant<NoData, KeyStates, TouchStripInput, DialInput>;

// Decodes an input report read into a zeroed buffer of
// input_report_length(model) bytes. A report whose first byte (the report
// id) is not the input report's is skipped as NoData.
Result<DeviceInput> decode_input(Model model, std::span<const std::uint8_t> report);

struct Listed {
    Model model;
    std::string serial_number;
    friend bool operator==(const Listed&, const Listed&) = default;
};
// The distinct (model, serial) pairs of the Stream Decks among `devices`;
// devices without a readable serial number are left out.
std::vector<Listed> list_stream_decks(const std::vector<hid::DeviceInfo>& devices);

// An opened Stream Deck. Key images are queued by set_key_image and
// written by flush.
class StreamDeck {
public:
    static Result<StreamDeck> open(hid::Backend& backend, Model model, const std::string& serial_number);

    Model model() const { return model_; }

    // Asks the device for its serial number.
    Result<std::string> serial_number();
    // Converts the image for the model and queues it for `key`.
    Status set_key_image(std::uint8_t key, const RgbaImage& image);
    // Writes every queued image, in the order queued, each completely
    // before the next; the first failure stops the flush.
    Status flush();
    Status set_brightness(std::uint8_t percent);
    // Waits at most `timeout` for one input report.
    Result<DeviceInput> read_input(std::chrono::milliseconds timeout);

private:
    StreamDeck(std::unique_ptr<hid::Device> device, Model model) : device_(std::move(device)), model_(model) {}

    struct QueuedImage {
        std::uint8_t key;
        std::vector<std::uint8_t> bytes;
    };

    std::unique_ptr<hid::Device> device_;
    Model model_;
    std::vector<QueuedImage> queue_;
};

}  // namespace kiosk_input::streamdeck
