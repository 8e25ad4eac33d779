// Reports from a Stream Deck come from a USB device anyone can plug in:
// whatever their bytes, decoding must neither crash nor read outside the
// report, and it must agree with the byte layout of each model written out
// here a second time. The same bytes as a key image must go out in pages
// that stay inside their reports and carry the image unchanged.
//
// Input: one byte choosing the model, one the key, then the report.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "streamdeck.hpp"

namespace {

namespace sd = kiosk_input::streamdeck;
using sd::Model;

constexpr std::size_t IMAGE_MAX_BYTES = 20'000;

void check(bool ok) {
    if (!ok) std::abort();
}

// Where the key bytes of each model sit: first byte and count (the Neo and
// the Plus report two touch points after their keys).
struct Layout {
    std::size_t first;
    std::size_t count;
};

Layout layout(Model model) {
    switch (model) {
        case Model::Original: return {1, 15};
        case Model::Mini:
        case Model::MiniMk2:
        case Model::MiniDiscord:
        case Model::MiniMk2Module: return {1, 6};
        case Model::Xl:
        case Model::XlV2:
        case Model::XlV2Module: return {4, 32};
        case Model::Neo:
        case Model::Plus: return {4, 10};
        case Model::Pedal: return {4, 3};
        default: return {4, 15};  // OriginalV2 and the Mk2 models
    }
}

void check_input(Model model, std::span<const std::uint8_t> report) {
    const auto decoded = sd::decode_input(model, report);
    if (report.size() < sd::input_report_length(model)) {
        check(!decoded.ok());
        return;
    }
    if (report[0] != 0x01) {
        check(decoded.ok() && std::holds_alternative<sd::NoData>(*decoded));
        return;
    }
    if (model == Model::Plus && report[1] != 0) {
        if (report[1] == 2) check(decoded.ok() && std::holds_alternative<sd::TouchStripInput>(*decoded));
        else if (report[1] == 3) check(decoded.ok() && std::holds_alternative<sd::DialInput>(*decoded));
        else check(!decoded.ok() && decoded.error().text() == sd::BAD_DATA_TEXT);
        return;
    }
    check(decoded.ok());
    const auto* states = std::get_if<sd::KeyStates>(&*decoded);
    check(states != nullptr);
    const Layout at = layout(model);
    check(states->pressed.size() == at.count);
    for (std::size_t k = 0; k < at.count; ++k) {
        // The Original numbers each row of five from the other side.
        const std::size_t byte = model == Model::Original ? 1 + k / 5 * 5 + (4 - k % 5) : at.first + k;
        check(states->pressed[k] == (report[byte] != 0));
    }
}

void check_image(Model model, std::uint8_t key, std::span<const std::uint8_t> image) {
    if (!sd::check_key_image(model, key).ok()) return;
    const auto reports = sd::image_reports(model, key, image);
    const std::size_t length = sd::image_report_length(model);
    const std::size_t header = sd::family(model) == sd::Family::Other ? 8 : 16;
    const std::size_t room = length - header;
    // The Original takes an image in halves, as far as its reports hold them.
    const std::size_t per_page =
        sd::family(model) == sd::Family::Original ? std::clamp<std::size_t>(image.size() / 2, 1, room) : room;
    std::size_t sent = 0;
    for (std::size_t page = 0; page < reports.size(); ++page) {
        const auto& report = reports[page];
        check(report.size() == length);
        check(report[0] == 0x02);
        const bool last = page + 1 == reports.size();
        std::size_t payload = 0;
        if (sd::family(model) == sd::Family::Other) {
            check(report[2] == key);
            check(report[3] == (last ? 1 : 0));
            payload = report[4] | (report[5] << 8);
            check((report[6] | (report[7] << 8)) == static_cast<int>(page & 0xFFFF));
        } else {
            check(report[2] == (sd::family(model) == sd::Family::Original ? page + 1 : page));
            check(report[4] == (last ? 1 : 0));
            check(report[5] == sd::wire_key(model, key) + 1);
            payload = std::min(per_page, image.size() - sent);
        }
        check(payload <= room && sent + payload <= image.size());
        if (!last) check(payload == per_page);
        check(std::equal(image.begin() + sent, image.begin() + sent + payload, report.begin() + header));
        for (std::size_t i = header + payload; i < length; ++i) check(report[i] == 0);
        sent += payload;
    }
    check(sent == image.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const Model model = sd::ALL_MODELS[data[0] % sd::ALL_MODELS.size()];
    const std::uint8_t key = data[1] % 40;
    const std::span<const std::uint8_t> rest(data + 2, size - 2);
    check_input(model, rest);
    // Also the report as read into a zeroed buffer of the model's length.
    std::vector<std::uint8_t> buffer(sd::input_report_length(model), 0);
    std::copy_n(rest.begin(), std::min(rest.size(), buffer.size()), buffer.begin());
    check_input(model, buffer);
    // Past the Original's two full reports nothing new happens: keep the
    // image short enough to stay fast.
    check_image(model, key, rest.first(std::min<std::size_t>(rest.size(), IMAGE_MAX_BYTES)));
    return 0;
}
