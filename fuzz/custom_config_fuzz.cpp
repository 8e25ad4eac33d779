// The configuration file is read from a partition anyone with the SD card
// can write: whatever its bytes, parsing must neither crash nor throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device/custom_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto config = ruzurizura::parse_custom_config(bytes); config && config->kiosk_server_dns) {
        (void)ruzurizura::has_non_white_space(*config->kiosk_server_dns);
    }
    return 0;
}
