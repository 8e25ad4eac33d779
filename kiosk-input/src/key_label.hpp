// The labels on the Stream Deck's keys: each key's index drawn in white
// with the font compiled into the program.
#pragma once

#include <cstdint>
#include <span>

#include "key_image.hpp"

namespace kiosk_input {

inline constexpr unsigned LABEL_SIZE = 256;
inline constexpr double LABEL_TEXT_SCALE = 200.0;

// The label font as stored in the program (DejaVu Sans Mono Bold).
std::span<const std::uint8_t> label_font();

// The label of one key: its index in white digits, centred on a 256 × 256
// transparent black RGBA picture. Throws when the stored font cannot be
// loaded; that is a broken build, not a device failure.
streamdeck::RgbaImage render_key_label(std::uint8_t key);
// The same with the font taken from `font`.
streamdeck::RgbaImage render_key_label_with_font(std::span<const std::uint8_t> font, std::uint8_t key);

}  // namespace kiosk_input
