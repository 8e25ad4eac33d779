// The device's configuration and identity: which management server it talks
// to and the id it reports itself by.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime_names.hpp"

namespace ruzurizura {

inline constexpr const char* CUSTOM_CONFIG_PATH = "/boot/firmware/custom_config.json";
// The kernel's list of this process's mounts.
inline constexpr const char* MOUNT_TABLE_PATH = "/proc/self/mountinfo";

struct DeviceConfig {
    std::string server_url;
    std::string device_id;
};

using SharedDeviceConfig = std::shared_ptr<const DeviceConfig>;

using HardwareAddress = std::array<std::uint8_t, 6>;

struct NetworkInterface {
    std::string name;
    std::optional<HardwareAddress> hardware_address;
};

// An interface's permanent (factory) hardware address, when its driver
// reports one.
using PermanentAddressReader = std::function<std::optional<HardwareAddress>(const std::string& name)>;

// Where load_device_config looks; tests replace each piece.
struct ConfigSources {
    std::filesystem::path config_file = CUSTOM_CONFIG_PATH;
    // A variable's value when it is set and valid UTF-8.
    std::function<std::optional<std::string>(const char*)> env;
    std::function<std::vector<NetworkInterface>()> interfaces;
    // Where the identity comes from when there is no eth0 (the layout of
    // /sys/class/net); empty: nowhere, the missing eth0 is an error.
    std::filesystem::path net_class_dir;
    PermanentAddressReader permanent_address;
    // Where the mounts are listed, to tell a boot partition (the folder of
    // `config_file`) that is not mounted; in the form of /proc/self/mountinfo.
    std::filesystem::path mount_table = MOUNT_TABLE_PATH;

    static ConfigSources system();
};

// Whether `folder` is a mount point: it is on another device than its
// parent (or is the root), or `mount_table` lists it (a bind mount of the
// parent's own file system keeps the device). False when it is not there.
bool is_mount_point(const std::filesystem::path& folder, const std::filesystem::path& mount_table);

// Whether the boot partition, the folder that holds `config_file`, is
// mounted. Without it the file cannot be there, whatever the operator
// wrote on the card.
bool boot_partition_mounted(const ConfigSources& sources);

// The management server's address, as load_device_config finds it, without
// a word in the log: kiosk_server_dns from the file when it gives a
// usable one, else KIOSK_SERVER_URL.
struct ServerSetting {
    std::optional<std::string> server_url;
    // "not using {file}: {reason}" for a file that is there but not used.
    std::optional<std::string> file_unused;
};
ServerSetting find_server_setting(const ConfigSources& sources);
// "kiosk_server_dns not found in {file} and KIOSK_SERVER_URL is not set".
std::string missing_server_text(const ConfigSources& sources);

// The device's identity, the device_id the daemon sends: DEVICE_ID, else
// the hardware address of eth0, else that of the first wired port (one
// WARN naming it).
Result<std::string> load_device_id(const ConfigSources& sources);

// The server and the identity; a file that is there but not used is
// named at WARN.
Result<DeviceConfig> load_device_config(const ConfigSources& sources);
Result<DeviceConfig> load_device_config();

// The network interfaces in the system's order, with their 6-byte
// hardware addresses where they have one.
std::vector<NetworkInterface> list_network_interfaces();

struct WiredInterface {
    std::string name;
    HardwareAddress address;
};

// The device's identity on a system without eth0 (Debian names the port
// end0 on a Raspberry Pi 4, enp3s0 on a PC): the first interface, in name
// order, under `net_class_dir` that is Ethernet (type 1), sits on a device
// of its own (a "device" entry: no bridge, veth, docker or tun) and is not
// wireless (no "wireless" or "phy80211" entry). Its address is the
// permanent one where `permanent_address` gives one that is not all zero,
// else the "address" file's; an interface without either is passed over.
std::optional<WiredInterface> first_wired_interface(const std::filesystem::path& net_class_dir,
                                                    const PermanentAddressReader& permanent_address);

// The permanent address the interface's driver reports (ethtool's
// ETHTOOL_GPERMADDR), if it reports a 6-byte one; a driver that knows none
// reports zeros.
std::optional<HardwareAddress> permanent_hardware_address(const std::string& name);

}  // namespace ruzurizura
