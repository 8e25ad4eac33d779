// The boot-partition configuration file and the pieces of the device
// identity that need no I/O, kept apart so they can be tested and fuzzed
// on their own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ruzurizura {

// What a valid configuration file says.
struct CustomConfig {
    std::optional<std::string> kiosk_server_dns;
};

// Parses the file's bytes. Fails, saying why, for anything that is not a
// valid file: not UTF-8, a byte-order mark, not exactly one JSON object
// surrounded by JSON white space, "kiosk_server_dns" neither a string nor
// null, or that member twice. Never throws.
std::variant<CustomConfig, std::string> read_custom_config(std::string_view bytes);

// read_custom_config without the reason: nullopt for an invalid file.
std::optional<CustomConfig> parse_custom_config(std::string_view bytes);


// True when `text` holds at least one character that is not Unicode white
// space (`text` must be valid UTF-8).
bool has_non_white_space(std::string_view text);

// "00:1a:2b:3c:4d:5e".
std::string format_mac(const std::array<std::uint8_t, 6>& mac);

}  // namespace ruzurizura
