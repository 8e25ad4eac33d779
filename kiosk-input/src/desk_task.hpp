// The Stream Deck task: key labels, and the device run that turns key
// presses into StreamDeckKey events.
#pragma once

#include "kiosk_input.hpp"

namespace kiosk_input {

// One device run: finds a Stream Deck, labels its keys and reads key presses
// until something fails. Blocking; returns only with an error.
Status desk_run(InputSender sender);

}  // namespace kiosk_input
