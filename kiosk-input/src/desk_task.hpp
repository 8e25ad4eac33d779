// The Stream Deck task: key labels, and the device run that turns key
// presses into StreamDeckKey events.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "hid_transport.hpp"
#include "kiosk_input.hpp"
#include "streamdeck.hpp"

namespace kiosk_input {

inline constexpr unsigned LABEL_SIZE = 256;
inline constexpr double LABEL_TEXT_SCALE = 200.0;
inline constexpr std::uint8_t DESK_BRIGHTNESS_PERCENT = 60;
inline constexpr std::chrono::milliseconds DESK_INPUT_WAIT{200};

// The label font as stored in the program (DejaVu Sans Mono Bold).
std::span<const std::uint8_t> label_font();

// The label of one key: its index in white digits, centred on a 256 × 256
// transparent black RGBA picture. Throws when the stored font cannot be
// loaded; that is a broken build, not a device failure.
streamdeck::RgbaImage render_key_label(std::uint8_t key);
// The same with the font taken from `font`.
streamdeck::RgbaImage render_key_label_with_font(std::span<const std::uint8_t> font, std::uint8_t key);

// One device run: finds a Stream Deck, labels its keys and reads key presses
// until something fails. Blocking; returns only with an error.
Status desk_run(InputSender sender);
// The same run with the devices taken from `backend`.
Status desk_run_with(hid::Backend& backend, InputSender sender);

}  // namespace kiosk_input
