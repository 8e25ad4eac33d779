#include "server/input.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "log.hpp"
#include "server/dom_change_rules.hpp"

namespace ruzurizura {
namespace {

using kiosk_input::InputEvent;
using kiosk_input::NfcCard;
using kiosk_input::StreamDeckKey;

const auto input_log = kiosk_runtime::log::module_logger("ruzurizura::input");

// How an input task's handle completed: a normal return, or the runtime's
// description of the panic or cancellation.
std::string describe_end(kiosk_runtime::JoinOutcome<void>& outcome, std::uint64_t task_id) {
    if (outcome.joined()) return fmt::format("task {} returned", task_id);
    return outcome.join_error().description();
}

// Completes once the input task has ended, with the error that says so.
Awaitable<Status> watch_input_task(std::string label, kiosk_runtime::JoinHandle<void> task) {
    const auto id = task.id();
    auto outcome = co_await task.join();
    co_return Error(fmt::format("{} input task exited unexpectedly: {}", label, describe_end(outcome, id)));
}

}  // namespace

InputDeviceTasks spawn_input_device_tasks(kiosk_input::InputSender sender, InputTaskStarters starters) {
    auto nfc = starters.nfc(sender);
    auto desk = starters.desk(std::move(sender));
    return {kiosk_runtime::spawn(watch_input_task("NFC", std::move(nfc))),
            kiosk_runtime::spawn(watch_input_task("StreamDeck", std::move(desk)))};
}

InputTaskStarters device_input_tasks() {
    return {
        [](kiosk_input::InputSender sender) { return kiosk_input::spawn_pcsc_task(std::move(sender)); },
        [](kiosk_input::InputSender sender) { return kiosk_input::spawn_desk_task(std::move(sender)); },
    };
}

InputEventRequest make_input_event_request(const InputEvent& event, const std::string& device_id) {
    if (const auto* card = std::get_if<NfcCard>(&event)) return {device_id, SOURCE_NFC, card->uid};
    return {device_id, SOURCE_STREAM_DECK, std::to_string(std::get<StreamDeckKey>(event).key)};
}

BidiRequest to_bidi_request(const InputAction& action) {
    if (const auto* url = std::get_if<UrlChangeAction>(&action)) return Navigate{url->url};
    const auto& dom = std::get<DomChangeInfo>(action);
    return SetAttribute{dom.dom_element_id, dom.dom_attribute, dom.dom_new_value};
}

Awaitable<Status> apply_input_action(const InputEventResponse& response, BidiSender& bidi) {
    if (!response.action) co_return Status{};
    if (const auto* url = std::get_if<UrlChangeAction>(&*response.action)) {
        KLOG_DEBUG(input_log, "input triggered navigation to {}", url->url);
    } else {
        const auto& dom = std::get<DomChangeInfo>(*response.action);
        KLOG_DEBUG(input_log, "input triggered DOM change of {} on #{}", dom.dom_attribute, dom.dom_element_id);
        if (dom_change_runs_script(dom.dom_attribute, dom.dom_new_value)) {
            KLOG_WARN(input_log, "input refusing a DOM change of {} on #{}: it would run script in the shown page's origin",
                      dom.dom_attribute, dom.dom_element_id);
            co_return Status{};
        }
    }
    BidiRequest request = to_bidi_request(*response.action);
    bool sent = co_await bidi.send(std::move(request));
    if (!sent) co_return Error("channel closed");
    co_return Status{};
}

Awaitable<Status> input_task(kiosk_input::InputReceiver events, BidiSender bidi, SharedDeviceConfig config) {
    // On failure the input tasks keep running; their runs fail with
    // "channel closed" at their next send, once `events` is gone.
    auto client = ManagementClient::create(config->server_url);
    if (!client) co_return std::move(client).error();
    const std::string device_id = config->device_id;

    // One event at a time: while it is posted, the others wait in the
    // channel (and the devices in their sends once it is full).
    while (auto event = co_await events.recv()) {
        auto request = make_input_event_request(*event, device_id);
        auto reply = co_await client->post_input_event(request);
        if (!reply) {
            KLOG_WARN(input_log, "input event POST failed: {}", reply.error().text());
            continue;
        }
        auto applied = co_await apply_input_action(*reply, bidi);
        if (!applied) KLOG_WARN(input_log, "failed to handle input response: {}", applied.error().text());
    }
    co_return Status{};  // every sender is gone
}

kiosk_runtime::JoinHandle<Status> spawn_input_task(kiosk_input::InputReceiver events, BidiSender bidi,
                                                   SharedDeviceConfig config) {
    return kiosk_runtime::spawn(input_task(std::move(events), std::move(bidi), std::move(config)));
}

}  // namespace ruzurizura
