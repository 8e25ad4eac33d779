#include "device/device_config.hpp"

#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <system_error>
#include <variant>

#include "device/custom_config.hpp"
#include "log.hpp"
#include "device/regular_file.hpp"
#include "text.hpp"

namespace ruzurizura {
namespace {

// The identity line keeps the module name that operators filter start-up by.
const auto device_config_log = kiosk_runtime::log::module_logger("ruzurizura::main");

// The configuration file is a few hundred bytes; anything much larger is
// not one, and reading it whole could take the daemon's memory.
constexpr std::size_t CONFIG_FILE_MAX_BYTES = 64 * 1024;

// The file's server address, if it gives a usable one; for a file that
// exists but is not used, `unused` receives the reason.
std::optional<std::string> server_from_file(const std::filesystem::path& path, std::string& unused) {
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
    unused = std::move(reason);
    return std::nullopt;
}

// A sysfs attribute is one short line; the limit only guards the read.
constexpr std::size_t SYSFS_ATTRIBUTE_MAX_BYTES = 4096;

std::optional<std::string> sysfs_attribute(const std::filesystem::path& file) {
    auto read = read_regular_file(file, SYSFS_ATTRIBUTE_MAX_BYTES);
    auto* text = std::get_if<std::string>(&read);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return std::move(*text);
}

// A path as mountinfo writes it: space, tab, newline and backslash as
// three octal digits after a backslash.
std::string unescape_mount_path(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Whether the mount table lists `folder` (its fifth field) as a mount point.
bool listed_as_mount_point(const std::filesystem::path& folder, const std::filesystem::path& mount_table) {
    const auto text = read_whole_file(mount_table);
    if (!text) return false;
    std::istringstream table(*text);
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i) {
            if (i == 4 && unescape_mount_path(field) == folder.string()) return true;
        }
    }
    return false;
}

bool all_zero(const HardwareAddress& address) {
    return std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; });
}

// "00:1a:2b:3c:4d:5e", as sysfs writes an Ethernet address.
std::optional<HardwareAddress> parse_hardware_address(std::string_view text) {
    constexpr std::size_t LENGTH = 6 * 3 - 1;
    if (text.size() != LENGTH) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    HardwareAddress address{};
    for (std::size_t i = 0; i < address.size(); ++i) {
        const int high = digit(text[3 * i]);
        const int low = digit(text[3 * i + 1]);
        if (high < 0 || low < 0 || (i + 1 < address.size() && text[3 * i + 2] != ':')) return std::nullopt;
        address[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return address;
}

// Wired Ethernet on hardware of its own; see first_wired_interface.
bool is_wired_port(const std::filesystem::path& interface) {
    std::error_code ec;
    constexpr const char* ARPHRD_ETHER_TYPE = "1";
    return sysfs_attribute(interface / "type") == ARPHRD_ETHER_TYPE && std::filesystem::exists(interface / "device", ec) &&
           !std::filesystem::exists(interface / "wireless", ec) && !std::filesystem::exists(interface / "phy80211", ec);
}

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
    s.net_class_dir = "/sys/class/net";
    s.permanent_address = permanent_hardware_address;
    return s;
}

std::optional<HardwareAddress> permanent_hardware_address(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
    // The request carries room for the longest address a driver may
    // report (the kernel's MAX_ADDR_LEN) after its header.
    constexpr std::size_t MAX_ADDRESS_BYTES = 32;
    alignas(ethtool_perm_addr) std::uint8_t buffer[sizeof(ethtool_perm_addr) + MAX_ADDRESS_BYTES]{};
    auto* request = reinterpret_cast<ethtool_perm_addr*>(buffer);
    request->cmd = ETHTOOL_GPERMADDR;
    request->size = MAX_ADDRESS_BYTES;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    ifr.ifr_data = reinterpret_cast<char*>(buffer);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const int result = ::ioctl(fd, SIOCETHTOOL, &ifr);
    ::close(fd);
    HardwareAddress address{};
    if (result != 0 || request->size != address.size()) return std::nullopt;
    std::copy_n(buffer + sizeof(ethtool_perm_addr), address.size(), address.begin());
    return address;
}

std::optional<WiredInterface> first_wired_interface(const std::filesystem::path& net_class_dir,
                                                    const PermanentAddressReader& permanent_address) {
    if (net_class_dir.empty()) return std::nullopt;
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(net_class_dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const auto interface = net_class_dir / name;
        if (!is_wired_port(interface)) continue;
        auto address = permanent_address ? permanent_address(name) : std::nullopt;
        if (!address || all_zero(*address)) {
            const auto text = sysfs_attribute(interface / "address");
            address = text ? parse_hardware_address(*text) : std::nullopt;
        }
        if (address && !all_zero(*address)) return WiredInterface{name, *address};
    }
    return std::nullopt;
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

ServerSetting find_server_setting(const ConfigSources& sources) {
    ServerSetting setting;
    std::string unused;
    if (auto from_file = server_from_file(sources.config_file, unused)) {
        setting.server_url = std::move(*from_file);
    } else if (auto env = sources.env("KIOSK_SERVER_URL")) {
        setting.server_url = std::move(*env);
    }
    if (!unused.empty()) setting.file_unused = fmt::format("not using {}: {}", sources.config_file.string(), unused);
    return setting;
}

bool is_mount_point(const std::filesystem::path& folder, const std::filesystem::path& mount_table) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(folder, ec);
    struct stat self {}, parent {};
    if (ec || ::stat(real.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
    if (::stat((real / "..").c_str(), &parent) == 0 &&
        (self.st_dev != parent.st_dev || self.st_ino == parent.st_ino))
        return true;
    return listed_as_mount_point(real, mount_table);
}

bool boot_partition_mounted(const ConfigSources& sources) {
    return is_mount_point(sources.config_file.parent_path(), sources.mount_table);
}

std::string missing_server_text(const ConfigSources& sources) {
    return fmt::format("kiosk_server_dns not found in {} and KIOSK_SERVER_URL is not set", sources.config_file.string());
}

Result<DeviceConfig> load_device_config(const ConfigSources& sources) {
    DeviceConfig config;
    auto setting = find_server_setting(sources);
    if (setting.file_unused) KLOG_WARN(device_config_log, "{}", *setting.file_unused);
    if (!setting.server_url) return Error(missing_server_text(sources));
    config.server_url = std::move(*setting.server_url);
    auto id = load_device_id(sources);
    if (!id) return std::move(id).error();
    config.device_id = std::move(id).value();
    return config;
}

Result<std::string> load_device_id(const ConfigSources& sources) {
    std::string device_id;
    if (auto id = sources.env("DEVICE_ID")) {
        device_id = std::move(*id);
    } else {
        const auto interfaces = sources.interfaces();
        auto eth0 = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.name == "eth0"; });
        if (eth0 != interfaces.end()) {
            if (!eth0->hardware_address) return Error("eth0 MAC address not found");
            device_id = format_mac(*eth0->hardware_address);
        } else if (auto wired = first_wired_interface(sources.net_class_dir, sources.permanent_address)) {
            // Servers know boards by eth0's address; a device without eth0
            // gets a stable name all the same, and the log says whose.
            KLOG_WARN(device_config_log, "eth0 not found: device_id is the hardware address of {}", wired->name);
            device_id = format_mac(wired->address);
        } else {
            return Error("eth0 MAC address not found");
        }
    }
    KLOG_DEBUG(device_config_log, "device_id: {}", device_id);
    return device_id;
}

Result<DeviceConfig> load_device_config() { return load_device_config(ConfigSources::system()); }

}  // namespace ruzurizura
