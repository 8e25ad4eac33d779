// The HID transport beneath the Stream Deck: listing devices, opening one,
// and exchanging input, output and feature reports.
//
// A small interface so that the protocol above it can be driven by a fake
// in tests; the one real implementation is hidapi's hidraw backend. Every
// failure comes back as an Error value whose text starts with
// "hidapi error: " (or, when the library itself cannot start,
// "Failed to initialize hidapi").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"

namespace kiosk_input::hid {

using kiosk_runtime::Error;
using kiosk_runtime::Result;
using kiosk_runtime::Status;

// One HID interface as the system lists it.
struct DeviceInfo {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    // Absent when the serial number cannot be read.
    std::optional<std::string> serial_number;
};

// An opened HID device. Closed when dropped.
class Device {
public:
    virtual ~Device() = default;

    // Waits at most `timeout` for one input report and copies it into
    // `buffer` (cut to the buffer's length). Returns the number of bytes
    // copied, 0 when nothing arrived in time; an error when the device is
    // gone (unplugged) or the read fails.
    virtual Result<std::size_t> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) = 0;

    // Writes one output report; byte 0 is the report id. An error when the
    // device is gone or not every byte was accepted.
    virtual Status write(std::span<const std::uint8_t> report) = 0;

    // Sends one feature report; byte 0 is the report id. An error when the
    // device is gone or refuses it.
    virtual Status send_feature_report(std::span<const std::uint8_t> report) = 0;

    // Gets the feature report whose id is in buffer[0] into `buffer` (the
    // id stays in byte 0). Returns the number of bytes received; an error
    // when the device is gone or refuses the request.
    virtual Result<std::size_t> get_feature_report(std::span<std::uint8_t> buffer) = 0;
};

// Where devices come from.
class Backend {
public:
    virtual ~Backend() = default;

    // A fresh list of every HID interface on the system. An empty list when
    // nothing is attached; an error only when the list cannot be taken.
    virtual Result<std::vector<DeviceInfo>> enumerate() = 0;

    // Opens the device with these ids and serial number. An error when no
    // such device is attached or it cannot be opened (e.g. permissions).
    virtual Result<std::unique_ptr<Device>> open(std::uint16_t vendor_id, std::uint16_t product_id,
                                                 const std::string& serial_number) = 0;
};

// hidapi's hidraw backend, initialised on first use and then kept for the
// life of the process. An error ("Failed to initialize hidapi") when the
// library cannot start; a later call tries again.
Result<Backend*> hidapi_backend();

// UTF-8 <-> the wide strings hidapi speaks (UTF-32 on Linux). Invalid
// code points become U+FFFD.
std::string utf8_from_wide(const wchar_t* text);
std::wstring wide_from_utf8(const std::string& text);

}  // namespace kiosk_input::hid
