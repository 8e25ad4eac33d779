// What other tasks ask of the browser control task, and the channel they
// ask through. Senders (the server's polls, input actions, the browser's
// supervisor) need only this, not the task itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <variant>

#include "channel.hpp"
#include "error.hpp"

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
// Lets the supervisor start the browser. It travels behind the page it is
// meant for, so the control task has taken that page (and handed it to the
// supervisor's launch) before the browser is started: the browser opens
// with it, whichever task runs first.
struct StartBrowser {
    friend bool operator==(const StartBrowser&, const StartBrowser&) = default;
};

// The PNG bytes of a picture of the shown page, or why there are none.
using ScreenshotReply = kiosk_runtime::Result<std::string>;
// Asks for a picture of the top-level context as the browser shows it; the
// answer comes back on `reply`, a channel of capacity 1, once. A request
// whose asker has gone by the time its turn comes is dropped unanswered.
struct CaptureScreenshot {
    kiosk_runtime::Sender<ScreenshotReply> reply;
    // Every capture asks for the same thing; only the reply way differs.
    friend bool operator==(const CaptureScreenshot&, const CaptureScreenshot&) { return true; }
};

using BidiRequest =
    std::variant<Navigate, SetAttribute, ReapplyCurrentUrl, ResetSession, CaptureScreenshot, StartBrowser>;
using BidiSender = kiosk_runtime::Sender<BidiRequest>;
using BidiReceiver = kiosk_runtime::Receiver<BidiRequest>;

inline constexpr std::size_t BIDI_CHANNEL_CAPACITY = 16;

// Bounds one browser operation: connecting, session set-up, the command and
// every retry.
inline constexpr std::chrono::milliseconds BIDI_OPERATION_TIMEOUT{10'000};
// How long a capture may take: it is a browser operation like any other.
inline constexpr std::chrono::milliseconds SCREENSHOT_TIMEOUT = BIDI_OPERATION_TIMEOUT;

}  // namespace ruzurizura
