// The input-device library: the input record, the input channel, the two
// input tasks and the supervisor loop they share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "channel.hpp"
#include "error.hpp"
#include "log.hpp"
#include "task.hpp"

namespace kiosk_input {

// The runtime's vocabulary, spoken throughout the input library.
using kiosk_runtime::Awaitable;
using kiosk_runtime::Error;
using kiosk_runtime::JoinHandle;
using kiosk_runtime::Receiver;
using kiosk_runtime::Result;
using kiosk_runtime::Sender;
using kiosk_runtime::sleep_for;
using kiosk_runtime::spawn;
using kiosk_runtime::spawn_blocking;
using kiosk_runtime::Status;
namespace log = kiosk_runtime::log;

// A contactless card was read: its UID as upper-case hex, no separators.
struct NfcCard {
    std::string uid;
    friend bool operator==(const NfcCard&, const NfcCard&) = default;
};

// A Stream Deck key went down (0-based index).
struct StreamDeckKey {
    std::uint8_t key = 0;
    friend bool operator==(const StreamDeckKey&, const StreamDeckKey&) = default;
};

using InputEvent = std::variant<NfcCard, StreamDeckKey>;
using InputSender = Sender<InputEvent>;
using InputReceiver = Receiver<InputEvent>;

inline constexpr std::size_t INPUT_CHANNEL_CAPACITY = 16;
inline constexpr std::chrono::milliseconds DEVICE_RUN_PAUSE{1000};

// A device run: blocking device work that returns only with an error (or,
// unusually, success). It owns its clone of the sender.
using DeviceRun = std::function<Status(InputSender)>;

// How a supervisor reports the end of a run. Each input task logs these
// from its own module, so the lines carry that module's source path.
struct RunReports {
    std::function<void()> exited;                          // the run returned success
    std::function<void(const std::string& text)> failed;   // the run's error text
    std::function<void(const std::string& what)> panicked; // the join failure
};

// Runs `run` on the blocking pool again and again, for ever: reports how
// each run ended (an error only when its text differs from the last one
// reported; success forgets it) and pauses `pause` between runs.
Awaitable<void> supervise(DeviceRun run, InputSender sender, RunReports reports,
                          std::chrono::steady_clock::duration pause = DEVICE_RUN_PAUSE);

// How an input task runs: its device run and the pause between runs. The
// defaults are the daemon's: an empty `run` is the task's own device run
// (desk_run, pcsc_run); tests put scripted or counting runs in its place.
struct InputTaskSettings {
    DeviceRun run = {};
    std::chrono::steady_clock::duration pause = DEVICE_RUN_PAUSE;
};

// The two input tasks (defined beside their device runs). Each returns at
// once; the handle completes only if the supervisor itself is aborted.
JoinHandle<void> spawn_desk_task(InputSender sender, InputTaskSettings settings = {});
JoinHandle<void> spawn_pcsc_task(InputSender sender, InputTaskSettings settings = {});

}  // namespace kiosk_input
