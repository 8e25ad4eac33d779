#include "main.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bidi.hpp"
#include "channel.hpp"
#include "comms.hpp"
#include "custom_config.hpp"
#include "firefox.hpp"
#include "input.hpp"
#include "log.hpp"
#include "runtime_state.hpp"

#ifndef RUZURIZURA_ENTRY_ONLY
namespace ruzurizura {
namespace {

const auto logger = kiosk_input::log::module_logger("ruzurizura::main");

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

std::optional<std::string> usable_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

ConfigSources ConfigSources::system() {
    ConfigSources s;
    s.env = usable_env;
    s.interfaces = list_network_interfaces;
    return s;
}

std::vector<NetworkInterface> list_network_interfaces() {
    std::vector<NetworkInterface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
    // getifaddrs lists each interface once per address family; keep the
    // first entry of each name and take the hardware address from its
    // packet-family entry.
    for (auto* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& i) { return i.name == a->ifa_name; });
        if (it == out.end()) it = out.insert(out.end(), NetworkInterface{a->ifa_name, std::nullopt});
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET && !it->hardware_address) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            if (ll->sll_halen == 6) {
                std::array<std::uint8_t, 6> mac{};
                std::copy(ll->sll_addr, ll->sll_addr + 6, mac.begin());
                it->hardware_address = mac;
            }
        }
    }
    return out;
}

Result<DeviceConfig> load_device_config(const ConfigSources& sources) {
    DeviceConfig config;
    std::optional<std::string> from_file;
    if (auto bytes = read_file(sources.config_file)) {
        if (auto parsed = parse_custom_config(*bytes); parsed && parsed->kiosk_server_dns &&
                                                       has_non_white_space(*parsed->kiosk_server_dns)) {
            from_file = std::move(parsed->kiosk_server_dns);
        }
    }
    if (from_file) {
        config.server_url = std::move(*from_file);
    } else if (auto env = sources.env("KIOSK_SERVER_URL")) {
        config.server_url = std::move(*env);
    } else {
        return Error(fmt::format("kiosk_server_dns not found in {} and KIOSK_SERVER_URL is not set",
                                 sources.config_file.string()));
    }

    if (auto id = sources.env("DEVICE_ID")) {
        config.device_id = std::move(*id);
    } else {
        const auto interfaces = sources.interfaces();
        auto eth0 = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.name == "eth0"; });
        if (eth0 == interfaces.end() || !eth0->hardware_address) return Error("eth0 MAC address not found");
        config.device_id = format_mac(*eth0->hardware_address);
    }
    KLOG_DEBUG(logger, "device_id: {}", config.device_id);
    return config;
}

Result<DeviceConfig> load_device_config() { return load_device_config(ConfigSources::system()); }

void init_logging() {
    const char* filter = std::getenv(LOG_FILTER_VARIABLE);
    const char* no_color = std::getenv("NO_COLOR");
    const bool colour = !(no_color && *no_color);
    if (!kiosk_input::log::install(filter ? filter : "", colour)) {
        std::fputs("Unable to install global subscriber\n", stderr);
        std::fflush(stdout);
        std::_Exit(101);
    }
}

Error examine_task_outcomes(std::vector<kiosk_input::JoinOutcome<Status>> outcomes) {
    for (auto& outcome : outcomes) {
        if (!outcome.joined()) return Error("task join error: " + outcome.join_error().description());
        if (!outcome.value().ok()) return std::move(outcome.value()).error();
    }
    return Error("all tasks exited unexpectedly");
}

Awaitable<Status> run_daemon() {
    KLOG_INFO(logger, "starting vornkioskd");
    auto config = load_device_config();
    if (!config) co_return std::move(config).error();
    const SharedDeviceConfig device_config = std::make_shared<const DeviceConfig>(std::move(config).value());

    auto [runtime_state, status_receiver] = make_runtime_status_channel();
    auto [bidi_sender, bidi_receiver] = kiosk_input::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
    auto [firefox_start_sender, firefox_start_receiver] = kiosk_input::make_oneshot();

    // The task set in its fixed order, which is also the order in which the
    // outcomes are examined; each start function logs its own start line.
    // The last user of each sender takes the original, so that the browser
    // control task sees its channel close once every sending task has ended.
    std::vector<kiosk_input::JoinHandle<Status>> tasks;
    tasks.push_back(spawn_firefox_task(std::move(firefox_start_receiver), bidi_sender, runtime_state));
    tasks.push_back(spawn_bidi_task(std::move(bidi_receiver), std::move(runtime_state)));
    tasks.push_back(spawn_comms_task(bidi_sender, std::move(firefox_start_sender), std::move(status_receiver),
                                     device_config));
    tasks.push_back(spawn_input_task(std::move(bidi_sender), device_config));

    std::vector<kiosk_input::JoinOutcome<Status>> outcomes;
    for (auto& task : tasks) outcomes.push_back(co_await task.join());
    co_return examine_task_outcomes(std::move(outcomes));
}

}  // namespace ruzurizura
#endif  // RUZURIZURA_ENTRY_ONLY

#ifndef RUZURIZURA_NO_ENTRY_POINT
int main() {
    std::unique_ptr<kiosk_input::Runtime> runtime;
    try {
        runtime = std::make_unique<kiosk_input::Runtime>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::_Exit(101);
    }
    ruzurizura::init_logging();
    kiosk_input::Status result = runtime->block_on(ruzurizura::run_daemon());
    std::fflush(stdout);
    std::cerr << "Error: " << result.error().text() << std::endl;
    // Tasks may still hold threads (device runs); end without tearing down.
    std::_Exit(1);
}
#endif
