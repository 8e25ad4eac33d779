/*
 * Drives one Stream Deck from discovery to failure and passes its key presses into a channel. A
 * run lists the attached devices, opens one, labels the keys, sets the brightness and then polls
 * for input, sending an event as a key goes down. A failure of the device or of the channel ends
 * the run as an error value. The spawned task hands such a run to supervise, together with its log
 * callbacks and the pause.
 */
#include "desk_task.hpp"

#include <string>
#include <vector>

#include "key_label.hpp"

namespace kiosk_input {
namespace {

const auto desk_task_log = log::module_logger("kiosk_input::desk_task");

}  // namespace

Status desk_run_with(hid::Backend& backend, InputSender sender) {
    auto devices = backend.enumerate();
    if (!devices) return std::move(devices).error();
    const auto decks = streamdeck::list_stream_decks(*devices);
    if (decks.empty()) return Error("No Stream Deck found");
    // With several attached, any one will do.
    const auto& chosen = decks.back();

    auto opened = streamdeck::StreamDeck::open(backend, chosen.model, chosen.serial_number);
    if (!opened) return std::move(opened).error();
    streamdeck::StreamDeck& deck = *opened;
    const std::uint8_t keys = streamdeck::key_count(deck.model());

    // Asking the device is extra traffic that only a debugging session wants.
    if (desk_task_log->should_log(spdlog::level::debug)) {
        auto serial = deck.serial_number();
        if (!serial) return std::move(serial).error();
        KLOG_DEBUG(desk_task_log, "working with Stream Deck {} {}", streamdeck::model_name(deck.model()), *serial);
    }

    // Last seen state of each key, so that only a change from up to down sends an event. It starts
    // all false, so a key already held at the first report counts as a press.
    std::vector<bool> pressed(keys, false);
    for (std::uint8_t key = 0; key < keys; ++key)
        if (auto ok = deck.set_key_image(key, render_key_label(key)); !ok) return ok;
    if (auto ok = deck.flush(); !ok) return ok;
    if (auto ok = deck.set_brightness(DESK_BRIGHTNESS_PERCENT); !ok) return ok;

    for (;;) {
        auto input = deck.read_input(DESK_INPUT_WAIT);
        if (!input) return std::move(input).error();
        const auto* states = std::get_if<streamdeck::KeyStates>(&*input);
        if (!states) continue;  // no data, dials or touch strip
        // Bounded by both sizes: a report can hold more states than there are keys, as the Neo and
        // the Plus add two touch points after theirs.
        for (std::uint8_t key = 0; key < keys && key < states->pressed.size(); ++key) {
            const bool now = states->pressed[key];
            if (now && !pressed[key] && !sender.blocking_send(StreamDeckKey{key})) return Error("channel closed");
            pressed[key] = now;
        }
    }
}

Status desk_run(InputSender sender) {
    auto backend = hid::hidapi_backend();
    if (!backend) return std::move(backend).error();
    return desk_run_with(**backend, std::move(sender));
}

JoinHandle<void> spawn_desk_task(InputSender sender, InputTaskSettings settings) {
    RunReports reports{
        [] { KLOG_WARN(desk_task_log, "StreamDeck task exited without an error"); },
        [](const std::string& text) { KLOG_WARN(desk_task_log, "StreamDeck task failed: {}", text); },
        [](const std::string& what) {
            KLOG_ERROR(desk_task_log, "StreamDeck blocking task panicked or was cancelled: {}", what);
        },
    };
    // An empty settings.run selects the run on real hidapi devices.
    DeviceRun run = settings.run ? std::move(settings.run) : DeviceRun(desk_run);
    return spawn(supervise(std::move(run), std::move(sender), std::move(reports), settings.pause));
}

}  // namespace kiosk_input
