// The NFC reader task: the device run that turns cards held to a
// contactless PC/SC reader into NfcCard events.
#pragma once

#include "kiosk_input.hpp"

namespace kiosk_input {

// One device run: chooses a reader and reads card UIDs until something
// fails. Blocking; returns only with an error.
Status pcsc_run(InputSender sender);

}  // namespace kiosk_input
