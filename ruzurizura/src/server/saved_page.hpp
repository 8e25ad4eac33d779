// The page the server last assigned, kept on disk between runs so that a
// kiosk that starts while the server cannot be reached still shows it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace ruzurizura {

// Where the daemon keeps its state when the service manager names no
// folder in STATE_DIRECTORY.
inline constexpr std::string_view DEFAULT_STATE_DIRECTORY = "/var/lib/ruzurizura";
inline constexpr std::string_view SAVED_PAGE_FILE_NAME = "last-page.json";
// The file holds one URL; anything larger is not the daemon's.
inline constexpr std::size_t SAVED_PAGE_MAX_BYTES = 64 * 1024;
// How long the daemon waits for the server's first configuration before it
// starts the browser on the saved page.
inline constexpr std::chrono::milliseconds OFFLINE_START_DELAY{30'000};

// The first folder of a ":"-separated STATE_DIRECTORY (as systemd sets it
// for StateDirectory=), or DEFAULT_STATE_DIRECTORY when it is unset or its
// first entry is empty.
std::filesystem::path state_directory(const char* state_directory_variable);

// Whether, where and after how long the daemon starts the browser on the
// saved page without a reply from the server.
struct OfflineStartSettings {
    // Off: no page is read or saved, and the browser waits for the server.
    bool enabled = true;
    std::filesystem::path file;
    std::chrono::milliseconds delay = OFFLINE_START_DELAY;
    friend bool operator==(const OfflineStartSettings&, const OfflineStartSettings&) = default;
};

// From the environment: STATE_DIRECTORY; KIOSK_OFFLINE_START ("0" turns
// the offline start off); KIOSK_OFFLINE_START_DELAY_MS, a test and tuning
// knob (a decimal count of milliseconds; anything else keeps the default).
OfflineStartSettings offline_start_settings(const std::function<const char*(const char*)>& lookup);

// The file's content for `url`: {"display_url":"…"}.
std::string encode_saved_page(std::string_view url);
// The URL in a file's content; refuses anything but that object with a
// non-empty string, a javascript: URL, and a file: URL that is not one of
// the kiosk's own pages in `content_folder` (is_local_page).
kiosk_runtime::Result<std::string> decode_saved_page(std::string_view content,
                                                     const std::filesystem::path& content_folder = {});

// The saved page in one file. Used by one task at a time.
class SavedPage {
public:
    // `content_folder`: where the kiosk's own pages are, the only file:
    // pages kept; empty: none.
    explicit SavedPage(std::filesystem::path file, std::filesystem::path content_folder = {})
        : file_(std::move(file)), content_folder_(std::move(content_folder)) {}

    // The page in the file, if it holds a usable one. A file that is there
    // but cannot be used is logged at WARN ("not using the saved page {file}:
    // {reason}") and ignored.
    std::optional<std::string> load();
    // Keeps `url` as the saved page, replacing the file atomically, unless
    // the file already holds it as far as this object knows. A failure is
    // logged at WARN ("failed to save the page to {file}: {cause}") once:
    // saving the same page again tries again without a word, until a write
    // goes through or another page is saved.
    void save(const std::string& url);

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::filesystem::path content_folder_;
    std::optional<std::string> in_file_;
    // The page whose last write failed, and was said so.
    std::optional<std::string> failed_;
};

}  // namespace ruzurizura
