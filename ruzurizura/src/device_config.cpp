#include "device_config.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "custom_config.hpp"
#include "log.hpp"
#include "text.hpp"

namespace ruzurizura {
namespace {

// The identity line keeps the module name that operators filter start-up by.
const auto logger = kiosk_runtime::log::module_logger("ruzurizura::main");

// The configuration file is a few hundred bytes; anything much larger is
// not one, and reading it whole could take the daemon's memory.
constexpr std::size_t CONFIG_FILE_MAX_BYTES = 64 * 1024;

struct MissingFile {};
// A file that is there but cannot be used, and why.
struct RefusedFile {
    std::string reason;
};
using FileRead = std::variant<MissingFile, RefusedFile, std::string>;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { ::close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads a regular file (after following links) of at most
// CONFIG_FILE_MAX_BYTES. Never blocks on a FIFO or device: the open does
// not wait for a writer, and anything but a regular file is refused before
// a byte is read.
FileRead read_config_file(const std::filesystem::path& path) {
    const int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) {
        if (errno == ENOENT) return MissingFile{};
        return RefusedFile{std::string("unreadable: ") + std::strerror(errno)};
    }
    const FileDescriptor owner(opened);
    const int fd = owner.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return RefusedFile{std::string("unreadable: ") + std::strerror(errno)};
    if (!S_ISREG(st.st_mode)) return RefusedFile{"not a regular file"};
    const auto too_large = [] {
        return RefusedFile{"larger than " + std::to_string(CONFIG_FILE_MAX_BYTES) + " bytes"};
    };
    if (static_cast<std::uintmax_t>(st.st_size) > CONFIG_FILE_MAX_BYTES) return too_large();
    // The size can change under us: read one byte past the limit to notice.
    std::string bytes(CONFIG_FILE_MAX_BYTES + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return RefusedFile{std::string("unreadable: ") + std::strerror(errno)};
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > CONFIG_FILE_MAX_BYTES) return too_large();
    bytes.resize(got);
    return bytes;
}

// The file's server address, if it gives a usable one; a file that exists
// but is not used is named at WARN with the reason.
std::optional<std::string> server_from_file(const std::filesystem::path& path) {
    auto read = read_config_file(path);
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
