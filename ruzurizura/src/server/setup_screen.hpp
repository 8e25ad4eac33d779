// The setup screen: what a kiosk without a management server shows (when
// KIOSK_SETUP_SCREEN=1) in place of a black screen, a page of its own in
// its content folder that tells a person at the screen who it is, where it
// is on the network and where the server's address goes, until that
// address appears.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser_requests.hpp"
#include "device/device_config.hpp"
#include "device/service_manager.hpp"
#include "runtime_names.hpp"

namespace ruzurizura {

inline constexpr std::string_view SETUP_PAGE_FILE_NAME = "setup.html";
// How often the configuration file and the network addresses are looked at.
inline constexpr std::chrono::milliseconds SETUP_CHECK_INTERVAL{2000};
// The page's solid background, which the boot test looks for on the screen.
inline constexpr std::string_view SETUP_BACKGROUND_COLOUR = "#1b3a5c";
// The status line systemd shows while the setup screen is up; the second
// while the boot partition, where the server's address would be, is not
// mounted at all.
inline constexpr std::string_view SETUP_SCREEN_STATUS = "setup screen: no management server configured";
inline constexpr std::string_view SETUP_SCREEN_UNMOUNTED_STATUS = "setup screen: the boot partition is not mounted";
// Where an operator sets KIOSK_SERVER_URL for the packaged service.
inline constexpr std::string_view SERVICE_SETTINGS_FILE = "/etc/default/ruzurizura";

// Whether KIOSK_SETUP_SCREEN's value turns the setup screen on: "1" only.
bool setup_screen_enabled(const char* value);

// The addresses of one network interface, as text ("192.0.2.7",
// "2001:db8::7").
struct InterfaceAddresses {
    std::string interface;
    std::vector<std::string> addresses;
    friend bool operator==(const InterfaceAddresses&, const InterfaceAddresses&) = default;
};

// The IPv4 and IPv6 addresses of every interface but loopback ones, from
// getifaddrs, interfaces in the order of their first address; none when
// the list cannot be read.
std::vector<InterfaceAddresses> list_interface_addresses();

// What the setup page says.
struct SetupPageFacts {
    // The device_id the daemon sends, or why there is none.
    Result<std::string> device_id = std::string();
    std::vector<InterfaceAddresses> addresses;
    std::filesystem::path config_file = CUSTOM_CONFIG_PATH;
    // False when the folder of `config_file` is not mounted: the page then
    // says so first, since no file put on the card can be read.
    bool boot_partition_mounted = true;
};

// `text` with &, <, >, " and ' written as character references.
std::string escape_html(std::string_view text);

// The page: a self-contained HTML document (no script, nothing loaded from
// elsewhere) in large white type on SETUP_BACKGROUND_COLOUR. Every outside
// text in it is escaped.
std::string setup_page_html(const SetupPageFacts& facts);

// Where the setup screen looks and how often; the defaults are the daemon's.
struct SetupScreenSettings {
    ConfigSources sources = ConfigSources::system();
    std::filesystem::path content_folder;
    std::chrono::steady_clock::duration interval = SETUP_CHECK_INTERVAL;
    std::function<std::vector<InterfaceAddresses>()> addresses = list_interface_addresses;
    // Where the status line learns whether the boot partition is mounted;
    // none: nowhere.
    std::shared_ptr<ServiceHealth> health;
};

// Writes the setup page into the content folder (a WARN line if it cannot),
// asks the browser control task to show it and to start the browser, and
// logs one INFO line saying where the address is awaited (and, first, when
// the boot partition is not mounted). Then, every `interval`, reads the
// server's address as the start does (a file that is there but not used is
// named at WARN when its reason differs from the last one, the start's
// included) and, when the network addresses have changed or the boot
// partition has been mounted or unmounted, writes the page again and shows
// it again. Returns the configuration once a server is set (or why the
// device cannot use it), after one INFO line; also ends when `bidi`
// closes (an error).
Awaitable<Result<DeviceConfig>> show_setup_screen(BidiSender bidi, SetupScreenSettings settings);

}  // namespace ruzurizura
