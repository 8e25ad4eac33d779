// The browser control task: the one place through which the daemon acts on
// the page Firefox shows. Other tasks send it BidiRequests and go on.
#pragma once

#include <string>
#include <variant>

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
using BidiSender = kiosk_input::Sender<BidiRequest>;
using BidiReceiver = kiosk_input::Receiver<BidiRequest>;

inline constexpr std::size_t BIDI_CHANNEL_CAPACITY = 16;

// Logs "starting BiDi task" and starts the task; it ends with success once
// every sender is gone.
kiosk_input::JoinHandle<kiosk_input::Status> spawn_bidi_task(BidiReceiver requests, RuntimeState state);

}  // namespace ruzurizura
