// The Stream Deck task: the device run that labels the keys and turns key
// presses into StreamDeckKey events.
#pragma once

#include <chrono>
#include <cstdint>

#include "hid_transport.hpp"
#include "key_label.hpp"
#include "kiosk_input.hpp"
#include "streamdeck.hpp"

namespace kiosk_input {

inline constexpr std::uint8_t DESK_BRIGHTNESS_PERCENT = 60;
inline constexpr std::chrono::milliseconds DESK_INPUT_WAIT{200};

// One device run: finds a Stream Deck, labels its keys and reads key presses
// until something fails. Blocking; returns only with an error.
Status desk_run(InputSender sender);
// The same run with the devices taken from `backend`.
Status desk_run_with(hid::Backend& backend, InputSender sender);

}  // namespace kiosk_input
