/*
 * Carries HID traffic through hidapi and turns its C handles, return codes and wide strings into
 * owned objects, Result values and UTF-8. The backend lists devices and opens one by ids and
 * serial number; the device it returns owns the hidapi handle and closes it on destruction. Calls
 * on a device report a negative return as an error, with the text fetched at once. The backend is
 * a single process-wide object, handed out only after the library has started.
 */
#include "hid_transport.hpp"
#include "text.hpp"

#include <mutex>

#include <hidapi/hidapi.h>

namespace kiosk_input::hid {
namespace {

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// hidapi keeps its last failure in the library (per device, or global for
// a null device); it is read right after the failing call and turned into
// a value here, so nothing above this file sees that state.
Error hidapi_error(hid_device* device, const char* what) {
    const wchar_t* message = hid_error(device);
    std::string text = message ? utf8_from_wide(message) : std::string();
    // An empty text or "Success" would hide the failure, so the call is named instead, as in
    // "hidapi error: hid_write failed".
    if (text.empty() || text == "Success") text = std::string(what) + " failed";
    return Error("hidapi error: " + text);
}

struct HidDeviceClose {
    void operator()(hid_device* device) const { hid_close(device); }
};
using HidDeviceHandle = std::unique_ptr<hid_device, HidDeviceClose>;

struct HidDeviceInfoFree {
    void operator()(hid_device_info* list) const { hid_free_enumeration(list); }
};

class HidapiDevice final : public Device {
public:
    explicit HidapiDevice(HidDeviceHandle handle) : handle_(std::move(handle)) {}

    Result<std::size_t> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
        // hidapi takes a negative timeout as a wait without limit, so the bounded wait needs a
        // timeout of zero or more. A return of 0 means the time ran out and is passed on as a
        // normal result.
        int n = hid_read_timeout(handle_.get(), buffer.data(), buffer.size(), static_cast<int>(timeout.count()));
        if (n < 0) return hidapi_error(handle_.get(), "hid_read_timeout");
        return static_cast<std::size_t>(n);
    }

    Status write(std::span<const std::uint8_t> report) override {
        int n = hid_write(handle_.get(), report.data(), report.size());
        if (n < 0) return hidapi_error(handle_.get(), "hid_write");
        // A report is one unit to the device, so a partial write counts as a failure rather than
        // being continued with the remaining bytes.
        if (static_cast<std::size_t>(n) != report.size())
            return Error("hidapi error: short write of " + std::to_string(n) + " of " +
                         std::to_string(report.size()) + " bytes");
        return {};
    }

    Status send_feature_report(std::span<const std::uint8_t> report) override {
        if (hid_send_feature_report(handle_.get(), report.data(), report.size()) < 0)
            return hidapi_error(handle_.get(), "hid_send_feature_report");
        return {};
    }

    Result<std::size_t> get_feature_report(std::span<std::uint8_t> buffer) override {
        int n = hid_get_feature_report(handle_.get(), buffer.data(), buffer.size());
        if (n < 0) return hidapi_error(handle_.get(), "hid_get_feature_report");
        return static_cast<std::size_t>(n);
    }

private:
    HidDeviceHandle handle_;
};

class HidapiBackend final : public Backend {
public:
    Result<std::vector<DeviceInfo>> enumerate() override {
        // A null list means nothing is attached as often as it means a
        // failure, and hidapi does not tell the two apart reliably: treat
        // it as an empty system.
        std::unique_ptr<hid_device_info, HidDeviceInfoFree> list(hid_enumerate(0, 0));
        std::vector<DeviceInfo> devices;
        for (auto* info = list.get(); info; info = info->next) {
            DeviceInfo d{info->vendor_id, info->product_id, std::nullopt};
            // The text is copied because the list, and the strings in it, are freed when this
            // method returns. A null serial leaves the field absent.
            if (info->serial_number) d.serial_number = utf8_from_wide(info->serial_number);
            devices.push_back(std::move(d));
        }
        return devices;
    }

    Result<std::unique_ptr<Device>> open(std::uint16_t vendor_id, std::uint16_t product_id,
                                         const std::string& serial_number) override {
        std::wstring serial = wide_from_utf8(serial_number);
        HidDeviceHandle handle(hid_open(vendor_id, product_id, serial.c_str()));
        // No device exists after a failed open, so the message comes from hidapi's global error.
        if (!handle) return hidapi_error(nullptr, "hid_open");
        return std::unique_ptr<Device>(std::make_unique<HidapiDevice>(std::move(handle)));
    }
};

}  // namespace

Result<Backend*> hidapi_backend() {
    static std::mutex mutex;
    static bool initialised = false;
    static HidapiBackend backend;
    // The lock covers both the flag and hid_init, so two threads cannot start the library at once.
    // The flag is set only on success, which lets a later call retry. Callers borrow the returned
    // pointer and must not delete it.
    std::lock_guard lock(mutex);
    if (!initialised) {
        if (hid_init() != 0) return Error("Failed to initialize hidapi");
        initialised = true;
    }
    return static_cast<Backend*>(&backend);
}

std::string utf8_from_wide(const wchar_t* text) {
    std::string out;
    for (; *text; ++text) {
        auto c = static_cast<char32_t>(*text);
        // Surrogates and values above 0x10FFFF have no valid UTF-8 form, so they are replaced
        // before encoding.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT_CHARACTER;
        kiosk_runtime::append_utf8(out, c);
    }
    return out;
}

std::wstring wide_from_utf8(const std::string& text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = kiosk_runtime::decode_utf8(text, i, c);
        out += static_cast<wchar_t>(length ? c : REPLACEMENT_CHARACTER);
        // A length of 0 marks a byte that could not be decoded. Stepping over one byte yields one
        // replacement character for it and keeps the loop moving to the end.
        i += length ? length : 1;
    }
    return out;
}

}  // namespace kiosk_input::hid
