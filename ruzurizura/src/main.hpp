// Start-up: logging, device configuration and identity, and the task set.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "task.hpp"

namespace ruzurizura {

using kiosk_input::Awaitable;
using kiosk_input::Error;
using kiosk_input::Result;
using kiosk_input::Status;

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

// Installs the process-wide log output from LOG filter variable and
// NO_COLOR. Ends the process with status 101 when one is already installed.
void init_logging();

// The environment variable that holds the log filter.
inline constexpr const char* LOG_FILTER_VARIABLE = "SPDLOG_LEVEL";

// The outcomes of the task set in task-set order, as the main routine
// examines them: the first failure becomes the process error.
Error examine_task_outcomes(std::vector<kiosk_input::JoinOutcome<Status>> outcomes);

// The main routine after the log output is installed. Never returns success.
Awaitable<Status> run_daemon();

}  // namespace ruzurizura
