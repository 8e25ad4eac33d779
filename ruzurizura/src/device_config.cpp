#include "device_config.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "custom_config.hpp"
#include "log.hpp"
#include "regular_file.hpp"
#include "text.hpp"

namespace ruzurizura {
namespace {

// The identity line keeps the module name that operators filter start-up by.
const auto logger = kiosk_runtime::log::module_logger("ruzurizura::main");

// The configuration file is a few hundred bytes; anything much larger is
// not one, and reading it whole could take the daemon's memory.
constexpr std::size_t CONFIG_FILE_MAX_BYTES = 64 * 1024;

// The file's server address, if it gives a usable one; a file that exists
// but is not used is named at WARN with the reason.
std::optional<std::string> server_from_file(const std::filesystem::path& path) {
    auto read = read_regular_file(path, CONFIG_FILE_MAX_BYTES);
    if (std::holds_alternative<MissingFile>(read)) return std::nullopt;
    std::string reason;
    if (auto* refused = std::get_if<RefusedFile>(&read)) {
        reason = std::move(refused->reason);
    } else {
        auto parsed = read_custom_config(std::get<std::string>(read));
        if (auto* config = std::get_if<CustomConfig>(&parsed)) {
            if (config->kiosk_server_dns && has_non_white_space(*config->kiosk_server_dns))
                return std::move(config->kiosk_server_dns);
            reason = config->kiosk_server_dns ? "kiosk_server_dns is blank" : "no kiosk_server_dns in it";
        } else {
            reason = std::move(std::get<std::string>(parsed));
        }
    }
    KLOG_WARN(logger, "not using {}: {}", path.string(), reason);
    return std::nullopt;
}

// A value that is not valid UTF-8 is treated as if the variable were not set, so the callers move
// on to their next source.
std::optional<std::string> usable_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !kiosk_runtime::is_valid_utf8(value)) return std::nullopt;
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
    // Frees the list on each way out. The names and addresses in it are copied into `out`, so
    // nothing returned points into it.
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
    // getifaddrs lists each interface once per address family; keep the
    // first entry of each name and take the hardware address from its
    // packet-family entry.
    for (auto* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& i) { return i.name == a->ifa_name; });
        // Inserting may move the elements, so `it` is taken anew from insert before it is used
        // below.
        if (it == out.end()) it = out.insert(out.end(), NetworkInterface{a->ifa_name, std::nullopt});
        // ifa_addr is null for an entry without an address, so it is tested before its family is
        // read.
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET && !it->hardware_address) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            // An address of another length leaves hardware_address empty, and load_device_id then
            // treats an eth0 like that as an error.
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
    if (auto from_file = server_from_file(sources.config_file)) {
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

}  // namespace ruzurizura
