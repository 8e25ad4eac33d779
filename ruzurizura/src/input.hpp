// The input forwarding task: starts the two input tasks, posts every input
// event to the management server and hands the server's answer to the
// browser control task.
#pragma once

#include <functional>
#include <string>

#include "bidi.hpp"
#include "client.hpp"
#include "kiosk_input.hpp"
#include "device_config.hpp"

namespace ruzurizura {

// Starts one input task of the input-device library with its sender.
using InputTaskStarter = std::function<kiosk_runtime::JoinHandle<void>(kiosk_input::InputSender)>;

struct InputTaskStarters {
    InputTaskStarter nfc;   // the NFC reader task
    InputTaskStarter desk;  // the Stream Deck task
};

// spawn_pcsc_task and spawn_desk_task.
InputTaskStarters device_input_tasks();

// The request for one event: source 0 and the UID for a card, source 1 and
// the key index in decimal for a key.
InputEventRequest make_input_event_request(const kiosk_input::InputEvent& event, const std::string& device_id);

// Navigate for a URL change, SetAttribute for a DOM change.
BidiRequest to_bidi_request(const InputAction& action);

// Logs the reply's action and queues it for the browser, waiting while the
// queue is full. Nothing to do without an action. Fails with "channel
// closed" once the browser control task is gone.
Awaitable<Status> apply_input_action(const InputEventResponse& response, BidiSender& bidi);

// The task body. Ends with an error when the client cannot be built or an
// input task ends ("NFC input task exited unexpectedly: ...", "StreamDeck
// input task exited unexpectedly: ..."), with success once every input
// sender is gone; never for a failed POST or an undeliverable action.
Awaitable<Status> input_task(BidiSender bidi, SharedDeviceConfig config, InputTaskStarters starters);

// Starts the task (without a log line of its own) with the real input
// tasks, the NFC reader first.
kiosk_runtime::JoinHandle<Status> spawn_input_task(BidiSender bidi, SharedDeviceConfig config);
kiosk_runtime::JoinHandle<Status> spawn_input_task(BidiSender bidi, SharedDeviceConfig config,
                                                 InputTaskStarters starters);

}  // namespace ruzurizura
