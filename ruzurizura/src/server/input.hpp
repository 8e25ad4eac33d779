// Input forwarding: the two input tasks as members of the task set, and the
// task that posts every input event to the management server and hands the
// server's answer to the browser control task.
#pragma once

#include <functional>
#include <string>

#include "browser/browser_requests.hpp"
#include "server/client.hpp"
#include "kiosk_input.hpp"
#include "device/device_config.hpp"

namespace ruzurizura {

// Starts one input task of the input-device library with its sender.
using InputTaskStarter = std::function<kiosk_runtime::JoinHandle<void>(kiosk_input::InputSender)>;

struct InputTaskStarters {
    InputTaskStarter nfc;   // the NFC reader task
    InputTaskStarter desk;  // the Stream Deck task
};

// spawn_pcsc_task and spawn_desk_task.
InputTaskStarters device_input_tasks();

// The two input tasks as members of the task set: each handle completes
// only if its input task ends, with "NFC input task exited unexpectedly:
// {}" or "StreamDeck input task exited unexpectedly: {}" and how it ended.
struct InputDeviceTasks {
    kiosk_runtime::JoinHandle<Status> nfc;
    kiosk_runtime::JoinHandle<Status> desk;
};

// Starts the NFC reader task first, then the Stream Deck task, on clones of
// `sender`.
InputDeviceTasks spawn_input_device_tasks(kiosk_input::InputSender sender,
                                          InputTaskStarters starters = device_input_tasks());

// The request for one event: source 0 and the UID for a card, source 1 and
// the key index in decimal for a key.
InputEventRequest make_input_event_request(const kiosk_input::InputEvent& event, const std::string& device_id);

// Navigate for a URL change, SetAttribute for a DOM change.
BidiRequest to_bidi_request(const InputAction& action);

// Logs the reply's action and queues it for the browser, waiting while the
// queue is full. Nothing to do without an action. A DOM change that would
// run script in the shown page's origin (dom_change_runs_script) is
// refused with a warning, as the browser control task refuses a
// javascript: page: the event counts as handled. Fails with "channel
// closed" once the browser control task is gone.
Awaitable<Status> apply_input_action(const InputEventResponse& response, BidiSender& bidi);

// The input forwarding task: posts every event of `events` in arrival
// order, one at a time, and hands the server's answer to the browser
// control task. Ends with an error when the client cannot be built, with
// success once every input sender is gone; never for a failed POST or an
// undeliverable action.
Awaitable<Status> input_task(kiosk_input::InputReceiver events, BidiSender bidi, SharedDeviceConfig config);

// Starts the task, without a log line of its own.
kiosk_runtime::JoinHandle<Status> spawn_input_task(kiosk_input::InputReceiver events, BidiSender bidi,
                                                   SharedDeviceConfig config);

}  // namespace ruzurizura
