// Reply bodies come from the network: whatever their bytes, decoding must
// neither crash, hang nor throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto decoded = ruzurizura::decode_input_event_response(bytes);
    if (!decoded) (void)decoded.error().text();
    return 0;
}
