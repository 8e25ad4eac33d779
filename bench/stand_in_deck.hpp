// A Stream Deck Mk2 for the benches that drive the daemon's own input path
// (soak, input_latency): each key press is one report with that key down,
// then one with every key up, as the device sends them. Where the presses
// come from is the bench's.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hid_transport.hpp"

namespace kiosk_test {

inline constexpr std::uint16_t STREAM_DECK_VENDOR = 0x0fd9;
inline constexpr std::uint16_t MK2_PRODUCT = 0x0080;
inline constexpr std::size_t MK2_KEYS = 15;

class StandInDeck : public kiosk_input::hid::Backend {
public:
    // The next key pressed within the wait (0..MK2_KEYS-1); none: no press
    // in time; an error: the device is gone.
    using NextKey = std::function<kiosk_runtime::Result<std::optional<std::uint8_t>>(std::chrono::milliseconds)>;

    StandInDeck(std::string serial, NextKey next_key) : serial_(std::move(serial)), next_key_(std::move(next_key)) {}

    kiosk_runtime::Result<std::vector<kiosk_input::hid::DeviceInfo>> enumerate() override {
        return std::vector<kiosk_input::hid::DeviceInfo>{{STREAM_DECK_VENDOR, MK2_PRODUCT, serial_}};
    }
    kiosk_runtime::Result<std::unique_ptr<kiosk_input::hid::Device>> open(std::uint16_t, std::uint16_t,
                                                                          const std::string&) override {
        return std::unique_ptr<kiosk_input::hid::Device>(std::make_unique<Device>(*this));
    }

private:
    class Device : public kiosk_input::hid::Device {
    public:
        explicit Device(const StandInDeck& deck) : deck_(deck) {}

        kiosk_runtime::Result<std::size_t> read(std::span<std::uint8_t> buffer,
                                                std::chrono::milliseconds timeout) override {
            std::array<std::uint8_t, 4 + MK2_KEYS> report{};
            report[0] = 0x01;
            report[2] = MK2_KEYS;
            if (key_down_) {
                key_down_ = false;  // every key up again
            } else {
                auto key = deck_.next_key_(timeout);
                if (!key) return kiosk_runtime::Error(key.error());
                if (!*key) return std::size_t{0};
                report[4 + **key % MK2_KEYS] = 1;
                key_down_ = true;
            }
            const auto n = std::min(buffer.size(), report.size());
            std::copy_n(report.begin(), n, buffer.begin());
            return n;
        }
        kiosk_runtime::Status write(std::span<const std::uint8_t>) override { return {}; }
        kiosk_runtime::Status send_feature_report(std::span<const std::uint8_t>) override { return {}; }
        // The serial number, as the device reports it from byte 2 on.
        kiosk_runtime::Result<std::size_t> get_feature_report(std::span<std::uint8_t> buffer) override {
            std::fill(buffer.begin(), buffer.end(), 0);
            for (std::size_t i = 0; i < deck_.serial_.size() && 2 + i < buffer.size(); ++i)
                buffer[2 + i] = static_cast<std::uint8_t>(deck_.serial_[i]);
            return buffer.size();
        }

    private:
        const StandInDeck& deck_;
        bool key_down_ = false;
    };

    std::string serial_;
    NextKey next_key_;
};

}  // namespace kiosk_test
