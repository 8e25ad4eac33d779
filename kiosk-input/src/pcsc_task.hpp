// The NFC reader task: the device run that turns cards held to a
// contactless PC/SC reader into NfcCard events.
//
// The decisions (which reader, what a response means, how a failure reads)
// are plain functions here; pcsc_run only wires them to pcscd.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiosk_input.hpp"

namespace kiosk_input {

// GET DATA with P1 00: the UID of the card on a contactless reader.
inline constexpr std::array<std::uint8_t, 5> GET_UID_APDU{0xFF, 0xCA, 0x00, 0x00, 0x00};
// Room for the longest short-APDU answer plus the status word.
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 258;

// One device run: chooses a reader and reads card UIDs until something
// fails. Blocking (it waits inside pcscd for as long as no card comes);
// returns only with an error.
Status pcsc_run(InputSender sender);


// How much a reader's name (as PC/SC gives it) looks like a contactless
// reader: contactless keywords count +10, contact-card ones -10, generic
// slot numbering -1; each keyword counts once.
std::int32_t reader_score(std::string_view name);

// The reader to work with: the first of the best-scoring names, if its
// score is at least 1. Errors: "no PC/SC readers found" and "found PC/SC
// readers, but none looked like an NFC/contactless reader".
Result<std::string> choose_reader(const std::vector<std::string>& names);

// The names in a PC/SC multi-string ("a\0b\0\0"); stops at the empty name.
std::vector<std::string> split_multi_string(std::string_view multi);

// The UID in the answer to GET_UID_APDU (data followed by SW1 SW2).
// Errors: "short APDU response", "GET UID failed: SW=6A81",
// "unexpected UID length: 5 bytes".
Result<std::vector<std::uint8_t>> decode_uid_response(std::span<const std::uint8_t> response);

// "04A2241A6F2C80": two upper-case hex digits per byte, no separators.
std::string uid_text(std::span<const std::uint8_t> uid);

// The documented description of a PC/SC return code; a value that is no
// PC/SC code reads as SCARD_F_UNKNOWN_ERROR.
std::string pcsc_error_text(long code);


}  // namespace kiosk_input
