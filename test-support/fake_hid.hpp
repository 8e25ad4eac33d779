// A HID transport for tests: devices that record every report they are
// sent and play back scripted input reports.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hid_transport.hpp"

namespace kiosk_test {

using Bytes = std::vector<std::uint8_t>;

// One step of what the device answers to reads.
struct ReadTimeout {};                     // nothing within the wait
struct ReadFailure { std::string text; };  // e.g. unplugged
using ReadStep = std::variant<Bytes, ReadTimeout, ReadFailure>;

// What one fake device saw and will answer. Shared between the test and
// the opened device so that it outlives the run.
struct FakeDeviceState {
    // The device methods hold this for each call, so a test that touches the fields during a run
    // must take it too.
    std::mutex mutex;
    std::deque<ReadStep> reads;  // once empty, reads fail as an unplug
    std::vector<Bytes> writes;
    std::vector<Bytes> features_sent;
    std::vector<Bytes> feature_requests;  // buffers as passed to get_feature_report
    Bytes feature_answer;                  // copied into the buffer
    std::optional<std::string> feature_failure;
    std::optional<std::string> write_failure;
    std::size_t fail_write_after = 0;  // with write_failure: writes that succeed first
    int opened = 0;
};

// Copies share one `state`, so a test can keep the pointer and still see what the opened device
// does.
struct FakeDevice {
    kiosk_input::hid::DeviceInfo info;
    std::shared_ptr<FakeDeviceState> state = std::make_shared<FakeDeviceState>();
};

inline const std::string FAKE_UNPLUG_TEXT = "hidapi error: device unplugged";

// Holds no data of its own: a device opened again goes on in the read script where the last one
// stopped.
class FakeHidDevice final : public kiosk_input::hid::Device {
public:
    explicit FakeHidDevice(std::shared_ptr<FakeDeviceState> state) : state_(std::move(state)) {}

    // Ignores the wait, so a scripted timeout returns at once and a polling caller runs through
    // the script without delay.
    kiosk_runtime::Result<std::size_t> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds) override {
        std::lock_guard lock(state_->mutex);
        if (state_->reads.empty()) return kiosk_runtime::Error(FAKE_UNPLUG_TEXT);
        ReadStep step = std::move(state_->reads.front());
        state_->reads.pop_front();
        // Zero bytes stands for a timeout; an empty Bytes step gives the caller the same result.
        if (std::holds_alternative<ReadTimeout>(step)) return std::size_t{0};
        if (auto* f = std::get_if<ReadFailure>(&step)) return kiosk_runtime::Error(f->text);
        const Bytes& report = std::get<Bytes>(step);
        // A report longer than the buffer is cut and the rest is lost, since the step is already
        // popped: 64 bytes read into 8 returns 8.
        std::size_t n = std::min(report.size(), buffer.size());
        std::copy_n(report.begin(), n, buffer.begin());
        return n;
    }

    kiosk_runtime::Status write(std::span<const std::uint8_t> report) override {
        std::lock_guard lock(state_->mutex);
        // Counts recorded writes, and failed ones are not recorded. With fail_write_after = 2 the
        // first two succeed and every later one fails, unless the test clears `writes`.
        if (state_->write_failure && state_->writes.size() >= state_->fail_write_after)
            return kiosk_runtime::Error(*state_->write_failure);
        state_->writes.emplace_back(report.begin(), report.end());
        return {};
    }

    kiosk_runtime::Status send_feature_report(std::span<const std::uint8_t> report) override {
        std::lock_guard lock(state_->mutex);
        state_->features_sent.emplace_back(report.begin(), report.end());
        return {};
    }

    kiosk_runtime::Result<std::size_t> get_feature_report(std::span<std::uint8_t> buffer) override {
        std::lock_guard lock(state_->mutex);
        // Recorded before the failure check and before the answer overwrites the buffer, so failed
        // requests show up with the bytes the caller put in.
        state_->feature_requests.emplace_back(buffer.begin(), buffer.end());
        if (state_->feature_failure) return kiosk_runtime::Error(*state_->feature_failure);
        // The answer is not used up: each call gets it again. Buffer bytes past its end keep the
        // caller's values.
        std::size_t n = std::min(state_->feature_answer.size(), buffer.size());
        std::copy_n(state_->feature_answer.begin(), n, buffer.begin());
        return n;
    }

private:
    std::shared_ptr<FakeDeviceState> state_;
};

class FakeHidBackend final : public kiosk_input::hid::Backend {
public:
    std::vector<FakeDevice> devices;
    std::optional<std::string> enumerate_failure;

    FakeDevice& add(std::uint16_t vendor, std::uint16_t product, std::optional<std::string> serial) {
        // The inner braces fill `info`; `state` comes from its default, so each added device has
        // its own. A later add may reallocate the vector and invalidate the returned reference,
        // but not a copied `state` pointer.
        devices.push_back({{vendor, product, std::move(serial)}});
        return devices.back();
    }

    kiosk_runtime::Result<std::vector<kiosk_input::hid::DeviceInfo>> enumerate() override {
        if (enumerate_failure) return kiosk_runtime::Error(*enumerate_failure);
        std::vector<kiosk_input::hid::DeviceInfo> out;
        for (auto& d : devices) out.push_back(d.info);
        return out;
    }

    kiosk_runtime::Result<std::unique_ptr<kiosk_input::hid::Device>> open(std::uint16_t vendor, std::uint16_t product,
                                                                        const std::string& serial) override {
        for (auto& d : devices) {
            // All three must match, and the first match wins when two devices are identical. A
            // device added without a serial is enumerated but does not match here, not even for an
            // empty string.
            if (d.info.vendor_id == vendor && d.info.product_id == product && d.info.serial_number == serial) {
                std::lock_guard lock(d.state->mutex);
                // Counts successful opens only, over the whole life of the state.
                ++d.state->opened;
                return std::unique_ptr<kiosk_input::hid::Device>(std::make_unique<FakeHidDevice>(d.state));
            }
        }
        return kiosk_runtime::Error("hidapi error: no such device");
    }
};

}  // namespace kiosk_test
