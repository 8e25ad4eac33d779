#include "input.hpp"

#include <optional>
#include <random>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "log.hpp"

namespace ruzurizura {
namespace {

using kiosk_input::InputEvent;
using kiosk_input::NfcCard;
using kiosk_input::StreamDeckKey;
using namespace boost::asio::experimental::awaitable_operators;

const auto logger = kiosk_runtime::log::module_logger("ruzurizura::input");

// What the loop can wait for.
enum class Source { Nfc, Desk, Events };
constexpr Source SOURCES[] = {Source::Nfc, Source::Desk, Source::Events};

// How an input task's handle completed: a normal return, or the runtime's
// description of the panic or cancellation.
std::string describe_end(kiosk_runtime::JoinOutcome<void>& outcome, std::uint64_t task_id) {
    if (outcome.joined()) return fmt::format("task {} returned", task_id);
    return outcome.join_error().description();
}

}  // namespace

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
        KLOG_DEBUG(logger, "input triggered navigation to {}", url->url);
    } else {
        const auto& dom = std::get<DomChangeInfo>(*response.action);
        KLOG_DEBUG(logger, "input triggered DOM change of {} on #{}", dom.dom_attribute, dom.dom_element_id);
    }
    BidiRequest request = to_bidi_request(*response.action);
    bool sent = co_await bidi.send(std::move(request));
    if (!sent) co_return Error("channel closed");
    co_return Status{};
}

Awaitable<Status> input_task(BidiSender bidi, SharedDeviceConfig config, InputTaskStarters starters) {
    auto channel = kiosk_runtime::make_channel<InputEvent>(kiosk_input::INPUT_CHANNEL_CAPACITY);
    kiosk_input::InputReceiver events = std::move(channel.second);
    auto nfc = starters.nfc(channel.first);
    auto desk = starters.desk(std::move(channel.first));

    // On failure the input tasks keep running; their runs fail with
    // "channel closed" at their next send, once `events` is gone.
    auto client = ManagementClient::create(config->server_url);
    if (!client) co_return std::move(client).error();
    const std::string device_id = config->device_id;

    // Each turn looks at the three sources starting from a random one, so
    // a busy source cannot hide another that is ready at the same time.
    std::minstd_rand random(std::random_device{}());
    auto is_ready = [&](Source source) {
        switch (source) {
            case Source::Nfc: return nfc.is_finished();
            case Source::Desk: return desk.is_finished();
            case Source::Events: return events.queued() > 0 || events.is_closed();
        }
        return false;
    };

    for (;;) {
        std::optional<Source> ready;
        const auto start = random() % std::size(SOURCES);
        for (std::size_t i = 0; i < std::size(SOURCES) && !ready; ++i) {
            auto source = SOURCES[(start + i) % std::size(SOURCES)];
            if (is_ready(source)) ready = source;
        }
        if (!ready) {
            // Waiting consumes nothing, so whichever wins, nothing is lost.
            auto woken = nfc.wait() || desk.wait() || events.ready();
            co_await std::move(woken);
            continue;
        }

        if (*ready == Source::Nfc) {
            auto id = nfc.id();
            auto outcome = co_await nfc.join();
            co_return Error(fmt::format("NFC input task exited unexpectedly: {}", describe_end(outcome, id)));
        }
        if (*ready == Source::Desk) {
            auto id = desk.id();
            auto outcome = co_await desk.join();
            co_return Error(fmt::format("StreamDeck input task exited unexpectedly: {}", describe_end(outcome, id)));
        }
        auto event = events.try_recv();
        if (!event) co_return Status{};  // every sender is gone

        // One event at a time: while it is posted, the others wait in the
        // channel (and the devices in their sends once it is full).
        auto request = make_input_event_request(*event, device_id);
        auto reply = co_await client->post_input_event(request);
        if (!reply) {
            KLOG_WARN(logger, "input event POST failed: {}", reply.error().text());
            continue;
        }
        auto applied = co_await apply_input_action(*reply, bidi);
        if (!applied) KLOG_WARN(logger, "failed to handle input response: {}", applied.error().text());
    }
}

kiosk_runtime::JoinHandle<Status> spawn_input_task(BidiSender bidi, SharedDeviceConfig config) {
    return spawn_input_task(std::move(bidi), std::move(config), device_input_tasks());
}

kiosk_runtime::JoinHandle<Status> spawn_input_task(BidiSender bidi, SharedDeviceConfig config,
                                                 InputTaskStarters starters) {
    return kiosk_runtime::spawn(input_task(std::move(bidi), std::move(config), std::move(starters)));
}

}  // namespace ruzurizura
