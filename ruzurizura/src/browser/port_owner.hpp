// Who holds the browser's debugging port. Firefox's remote agent asks for no
// credentials: whoever listens on 127.0.0.1:9222 is the browser as far as a
// WebDriver BiDi client can tell. Before the daemon opens a session it
// therefore checks, through /proc, that the listening socket is open in a
// process of the browser it started (cage's process group, or a descendant
// of cage), and names whoever else holds it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace ruzurizura {

// The outermost message of an error of check_port_owner that found the port
// held by another program.
inline constexpr std::string_view PORT_NOT_THE_BROWSERS = "not the browser's debugging port";
bool is_port_held_by_another(const kiosk_runtime::Error& error);

// A listening socket as /proc/net/tcp or /proc/net/tcp6 lists it.
struct PortListener {
    std::uint64_t inode = 0;
    uid_t uid = 0;
    friend bool operator==(const PortListener&, const PortListener&) = default;
};

// The sockets of a /proc/net/tcp or tcp6 table (`table`, the whole file)
// that listen (state 0A) on `port` at an address a connection to 127.0.0.1
// reaches: 127.0.0.1, 0.0.0.0, :: or ::ffff:127.0.0.1. Lines that do not
// parse are skipped.
std::vector<PortListener> parse_port_listeners(std::string_view table, std::uint16_t port);

// The parent and the process group of /proc/PID/stat's text; none when it
// does not parse (the name in parentheses may hold blanks and parentheses).
struct ProcessIds {
    pid_t parent = 0;
    pid_t group = 0;
    friend bool operator==(const ProcessIds&, const ProcessIds&) = default;
};
std::optional<ProcessIds> parse_process_ids(std::string_view stat);

// The processes under `proc_root` that belong to the browser whose
// compositor is `browser`: members of its process group, or descendants.
std::vector<pid_t> browser_members(const std::filesystem::path& proc_root, pid_t browser);

// Checks, under `proc_root` (the daemon: /proc), that every socket listening
// on 127.0.0.1:`port` is open in a process of the browser whose compositor
// is `browser` (a member of its process group, or a descendant). Otherwise
// an error whose outermost message is PORT_NOT_THE_BROWSERS, naming the
// holder: its PID and name when its /proc entry can be read, else the user
// the socket belongs to. Nothing listening is an error of its own (the
// listener went between the connection and the check). No browser (none
// runs) makes any listener another program's.
kiosk_runtime::Status check_port_owner(const std::filesystem::path& proc_root, std::uint16_t port,
                                       std::optional<pid_t> browser);

}  // namespace ruzurizura
