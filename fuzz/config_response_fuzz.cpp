// Reply bodies come from the network: whatever their bytes, decoding must
// neither crash, hang nor throw, and nothing that is not valid JSON may be
// accepted (checked against an independent JSON reader).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/client_messages.hpp"
#include "json_oracle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto decoded = ruzurizura::decode_config_response(bytes);
    if (decoded) {
        if (!json_oracle::is_json(bytes)) std::abort();
        (void)ruzurizura::to_string(decoded->command);
        (void)ruzurizura::to_string(decoded->security_mode);
    } else {
        (void)decoded.error().text();
    }
    return 0;
}
