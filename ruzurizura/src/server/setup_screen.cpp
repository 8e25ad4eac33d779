/*
 * Shows a kiosk without a server a locally written HTML page and waits for an address to appear.
 * show_setup_screen drives the rest: it gathers the facts, has put_page render and write them,
 * sends the browser the page's URL and the start request, then polls. Later passes update the same
 * facts object and rewrite the same file, so the object is also the baseline for spotting changes.
 * The loop ends when a server address is found or the browser control task no longer takes
 * requests.
 */
#include "server/setup_screen.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "browser/local_pages.hpp"
#include "log.hpp"
#include "device/regular_file.hpp"
#include "server/url_rules.hpp"

namespace ruzurizura {
namespace {

namespace fs = std::filesystem;

const auto setup_screen_log = kiosk_runtime::log::module_logger("ruzurizura::setup_screen");

// The example the page gives for the configuration file.
constexpr std::string_view EXAMPLE_SERVER = "https://kiosk.example.org";

std::string escape(const std::string& text) { return escape_html(text); }

// create_directory returns true only when it made the folder, so the permissions of one that
// already exists are left alone. It makes a single level, so the parent has to exist. The Status
// returned is that of replace_file.
Status write_setup_page(const fs::path& folder, const fs::path& page, const std::string& html) {
    std::error_code ec;
    // The folder is the daemon's user's alone, as the state folder is.
    if (fs::create_directory(folder, ec)) fs::permissions(folder, fs::perms::owner_all, ec);
    return replace_file(page, html);
}

// Writes the page, a WARN line when it cannot.
void put_page(const SetupScreenSettings& settings, const fs::path& page, const SetupPageFacts& facts) {
    auto written = write_setup_page(settings.content_folder, page, setup_page_html(facts));
    if (!written)
        KLOG_WARN(setup_screen_log, "failed to write the setup screen to {}: {}", page.string(),
                  written.error().text());
}

std::string boot_folder(const SetupScreenSettings& settings) {
    return settings.sources.config_file.parent_path().string();
}

// The status line says what the setup screen says.
void tell_mount_state(const SetupScreenSettings& settings, bool mounted) {
    if (settings.health) settings.health->boot_partition_unmounted = !mounted;
}

Awaitable<bool> show(BidiSender& bidi, const std::string& url) {
    BidiRequest request = Navigate{url};
    co_return co_await bidi.send(std::move(request));
}

}  // namespace

bool setup_screen_enabled(const char* value) { return value && std::string_view(value) == "1"; }

// getifaddrs returns one entry per address, not per interface, so entries with the same name are
// gathered under one element. The entries eth0 IPv4, wlan0 IPv4, eth0 IPv6 become eth0 with two
// addresses, then wlan0 with one.
std::vector<InterfaceAddresses> list_interface_addresses() {
    std::vector<InterfaceAddresses> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    // Frees the list on return; the result holds copies of the names and addresses, not pointers
    // into it.
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
    for (auto* a = list; a; a = a->ifa_next) {
        // ifa_addr can be null for an interface that has no address, so it is tested before
        // sa_family is read.
        if (!a->ifa_name || !a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const int family = a->ifa_addr->sa_family;
        const void* address = nullptr;
        if (family == AF_INET)
            address = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        else if (family == AF_INET6)
            address = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
        // address stays null for families other than IPv4 and IPv6, such as the link-layer entries
        // Linux lists, and those are skipped.
        if (!address || !inet_ntop(family, address, text, sizeof text)) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& i) { return i.interface == a->ifa_name; });
        if (it == out.end()) it = out.insert(out.end(), InterfaceAddresses{a->ifa_name, {}});
        it->addresses.emplace_back(text);
    }
    return out;
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, with the output not looked at again, so the '&' that a replacement
    // adds is not escaped in turn. Input that already holds "&lt;" comes out as "&amp;lt;" and is
    // displayed as typed.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Builds the identity, network and heading fragments first, escaping outside text as it goes in,
// then places them in the template as finished markup. Escaping a whole fragment again would show
// its tags as text; a new fact has to be escaped before it is inserted.
std::string setup_page_html(const SetupPageFacts& facts) {
    std::string identity;
    if (facts.device_id)
        identity = fmt::format(R"(<p class="id">{}</p>)", escape(facts.device_id.value()));
    else
        identity = fmt::format(R"(<p class="id">unknown</p><p>{}: set DEVICE_ID in {}.</p>)",
                               escape(facts.device_id.error().text()), SERVICE_SETTINGS_FILE);
    std::string network;
    if (facts.addresses.empty()) {
        network = "<p>No network address yet.</p>";
    } else {
        network = "<table>";
        for (const auto& interface : facts.addresses) {
            std::string addresses;
            for (const auto& address : interface.addresses)
                addresses += (addresses.empty() ? "" : "<br>") + escape(address);
            network += fmt::format("<tr><th>{}</th><td>{}</td></tr>", escape(interface.interface), addresses);
        }
        network += "</table>";
    }
    const std::string config_file = escape(facts.config_file.string());
    const std::string heading =
        facts.boot_partition_mounted
            ? std::string("<h1>This kiosk has no management server yet</h1>")
            : fmt::format("<h1>The boot partition is not mounted</h1>\n<p>Nothing is mounted on <code>{}</code>, so "
                          "the kiosk cannot read <code>custom_config.json</code> from it: check the boot medium "
                          "and the system's mounts.</p>",
                          escape(facts.config_file.parent_path().string()));
    // Doubled braces are literal braces to fmt; single ones name the arguments below. Inserted
    // values are not scanned for fields, so braces in them need no doubling. The policy in the
    // head blocks loads and scripts, and 'unsafe-inline' for styles is what lets the style block
    // apply.
    return fmt::format(
        R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<title>Kiosk setup</title>
<style>
html {{ background: {background}; color: #ffffff; }}
body {{ margin: 0; padding: 4vmin 5vmin; font-family: sans-serif; font-size: 3.4vmin; line-height: 1.35; }}
h1 {{ font-size: 6vmin; margin: 0 0 3vmin; }}
h2 {{ font-size: 3.4vmin; margin: 3vmin 0 1vmin; font-weight: normal; opacity: 0.85; }}
p {{ margin: 0 0 1.5vmin; }}
.id {{ font-size: 6vmin; font-weight: bold; font-family: monospace; }}
code {{ font-family: monospace; font-weight: bold; }}
table {{ border-collapse: collapse; font-family: monospace; }}
th {{ text-align: left; padding: 0 4vmin 1vmin 0; vertical-align: top; }}
td {{ padding: 0 0 1vmin; }}
</style>
</head>
<body>
{heading}
<h2>Device identity (device_id)</h2>
{identity}
<h2>Network addresses</h2>
{network}
<h2>Where the server's address goes</h2>
<p>Either set <code>kiosk_server_dns</code> in <code>custom_config.json</code> on the boot partition
(<code>{config_file}</code> on the kiosk), for example:</p>
<p><code>{{"kiosk_server_dns": "{example}"}}</code></p>
<p>The kiosk finds it within seconds, without a restart.</p>
<p>Or set <code>KIOSK_SERVER_URL={example}</code> in <code>{settings_file}</code>,
then restart the kiosk service: <code>systemctl restart ruzurizura@tty1</code> (the instance of its terminal).</p>
</body>
</html>
)",
        fmt::arg("background", SETUP_BACKGROUND_COLOUR), fmt::arg("heading", heading), fmt::arg("identity", identity),
        fmt::arg("network", network), fmt::arg("config_file", config_file), fmt::arg("example", EXAMPLE_SERVER),
        fmt::arg("settings_file", SERVICE_SETTINGS_FILE));
}

// Both parameters are taken by value because the coroutine can outlive the caller's arguments: its
// frame needs its own copies across each co_await.
Awaitable<Result<DeviceConfig>> show_setup_screen(BidiSender bidi, SetupScreenSettings settings) {
    const fs::path page = settings.content_folder / SETUP_PAGE_FILE_NAME;
    const std::string url = local_page_url(page);
    // The device id and the file path are taken once; the loop refreshes only the addresses and
    // the mount state.
    SetupPageFacts facts{load_device_id(settings.sources), settings.addresses(), settings.sources.config_file,
                         boot_partition_mounted(settings.sources)};
    tell_mount_state(settings, facts.boot_partition_mounted);
    put_page(settings, page, facts);
    const std::string why = facts.boot_partition_mounted
                                ? std::string("no management server configured")
                                : fmt::format("the boot partition is not mounted ({})", boot_folder(settings));
    KLOG_INFO(setup_screen_log,
              "{}: showing the setup screen {}; waiting for kiosk_server_dns in {} "
              "(read every {} ms), or KIOSK_SERVER_URL in {} and a restart",
              why, page.string(), settings.sources.config_file.string(),
              std::chrono::duration_cast<std::chrono::milliseconds>(settings.interval).count(), SERVICE_SETTINGS_FILE);
    // The page first, then the start: the browser opens with it.
    if (!co_await show(bidi, url)) co_return Error("the browser control task is gone");
    BidiRequest start = StartBrowser{};
    if (!co_await bidi.send(std::move(start))) co_return Error("the browser control task is gone");

    // The start has named a file it did not use already.
    std::optional<std::string> said = find_server_setting(settings.sources).file_unused;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        // Set anew at each pass, so the interval is a pause after the previous pass's work, not a
        // fixed beat.
        timer.expires_after(settings.interval);
        co_await timer.async_wait(boost::asio::use_awaitable);
        auto setting = find_server_setting(settings.sources);
        if (setting.file_unused != said && setting.file_unused) KLOG_WARN(setup_screen_log, "{}", *setting.file_unused);
        // Stored even when there is no reason, so one that goes away and comes back is logged
        // again.
        said = setting.file_unused;
        if (setting.server_url) {
            KLOG_INFO(setup_screen_log, "management server configured ({}): leaving the setup screen",
                      without_credentials(*setting.server_url));
            // Read again from the sources; a failure is returned to the caller and does not resume
            // the wait.
            co_return load_device_config(settings.sources);
        }
        // Collects both kinds of change, so a pass that sees both writes and shows the page once.
        bool changed = false;
        if (const bool mounted = boot_partition_mounted(settings.sources); mounted != facts.boot_partition_mounted) {
            facts.boot_partition_mounted = mounted;
            tell_mount_state(settings, mounted);
            KLOG_INFO(setup_screen_log, "the boot partition {} {}: showing it on the setup screen", boot_folder(settings),
                      mounted ? "is mounted now" : "is not mounted any more");
            changed = true;
        }
        auto addresses = settings.addresses();
        // Order counts in this comparison: the same addresses listed in another order are treated
        // as a change.
        if (addresses != facts.addresses) {
            facts.addresses = std::move(addresses);
            KLOG_INFO(setup_screen_log, "the network addresses changed: showing them on the setup screen");
            changed = true;
        }
        if (changed) {
            // The file is written before the navigation, which goes to the same URL and has the
            // browser read the new content.
            put_page(settings, page, facts);
            if (!co_await show(bidi, url)) co_return Error("the browser control task is gone");
        }
    }
}

}  // namespace ruzurizura
