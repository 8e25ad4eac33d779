// The browser control task: the one place through which the daemon acts on
// the page Firefox shows. Other tasks send it BidiRequests and go on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "bidi_client.hpp"
#include "channel.hpp"
#include "error.hpp"
#include "runtime_state.hpp"
#include "task.hpp"

namespace ruzurizura {

struct Navigate {
    std::string url;
    friend bool operator==(const Navigate&, const Navigate&) = default;
};
struct SetAttribute {
    std::string element_id;
    std::string attribute;
    std::string value;
    friend bool operator==(const SetAttribute&, const SetAttribute&) = default;
};
struct ReapplyCurrentUrl {
    friend bool operator==(const ReapplyCurrentUrl&, const ReapplyCurrentUrl&) = default;
};
struct ResetSession {
    friend bool operator==(const ResetSession&, const ResetSession&) = default;
};

using BidiRequest = std::variant<Navigate, SetAttribute, ReapplyCurrentUrl, ResetSession>;
using BidiSender = kiosk_runtime::Sender<BidiRequest>;
using BidiReceiver = kiosk_runtime::Receiver<BidiRequest>;

inline constexpr std::size_t BIDI_CHANNEL_CAPACITY = 16;

// Bounds one browser operation: connecting, session set-up, the command and
// every retry.
inline constexpr std::chrono::milliseconds BIDI_OPERATION_TIMEOUT{10'000};
// Pause between a failed attempt and the next connection.
inline constexpr std::chrono::milliseconds BIDI_RETRY_PAUSE{250};

// Where the task finds the browser and how long an operation may take; the
// daemon uses the defaults, tests point it at their own peer.
struct BidiTaskSettings {
    std::uint16_t port = REMOTE_DEBUGGING_PORT;
    std::chrono::steady_clock::duration operation_timeout = BIDI_OPERATION_TIMEOUT;
};

// Logs "starting BiDi task" and starts the task; it ends with success once
// every sender is gone.
kiosk_runtime::JoinHandle<kiosk_runtime::Status> spawn_bidi_task(BidiReceiver requests, RuntimeState state);
kiosk_runtime::JoinHandle<kiosk_runtime::Status> spawn_bidi_task(BidiReceiver requests, RuntimeState state,
                                                             BidiTaskSettings settings);

}  // namespace ruzurizura
