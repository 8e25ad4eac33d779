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

struct DeviceConfig {
    std::string server_url;
    std::string device_id;
};

using SharedDeviceConfig = std::shared_ptr<const DeviceConfig>;

struct NetworkInterface {
    std::string name;
    std::optional<std::array<std::uint8_t, 6>> hardware_address;
};

// Where load_device_config looks; tests replace each piece.
struct ConfigSources {
    std::filesystem::path config_file = CUSTOM_CONFIG_PATH;
    // A variable's value when it is set and valid UTF-8.
    std::function<std::optional<std::string>(const char*)> env;
    std::function<std::vector<NetworkInterface>()> interfaces;

    static ConfigSources system();
};

Result<DeviceConfig> load_device_config(const ConfigSources& sources);
Result<DeviceConfig> load_device_config();

// The network interfaces in the system's order, with their 6-byte
// hardware addresses where they have one.
std::vector<NetworkInterface> list_network_interfaces();

}  // namespace ruzurizura
