/*
 * Matches listening sockets to processes by inode. check_port_owner collects the listeners from
 * both TCP tables, lists the processes, narrows them to the browser's members, and then looks for
 * each socket's inode among the members' open files. One listener that no member holds is enough
 * for an error. Nothing is kept between calls, and the /proc files are read one after another, so
 * a process may vanish midway; its unreadable entries are skipped.
 */
#include "browser/port_owner.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "device/regular_file.hpp"
#include "text.hpp"

namespace ruzurizura {
namespace {

namespace fs = std::filesystem;
using kiosk_runtime::parse_number;
using kiosk_runtime::Error;
using kiosk_runtime::Status;

// LISTEN in the tables' "st" column.
constexpr std::string_view LISTEN_STATE = "0A";
// A chain of parents longer than this is not followed further.
constexpr int MAX_ANCESTRY = 64;

// Local addresses, as the tables print them, that a connection to
// 127.0.0.1 reaches.
constexpr std::string_view LOOPBACK_ADDRESSES[] = {
    "0100007F",                          // 127.0.0.1
    "00000000",                          // 0.0.0.0
    "00000000000000000000000000000000",  // ::
    "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
};

// Runs of blanks count as one separator, so column numbers hold however the table is padded. The
// results are views into `line` and must not outlive its text.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        const auto end = std::min(line.find_first_of(" \t", start), line.size());
        out.push_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

bool reaches_loopback(std::string_view address) {
    return std::any_of(std::begin(LOOPBACK_ADDRESSES), std::end(LOOPBACK_ADDRESSES), [&](std::string_view known) {
        // The sizes are compared first because std::equal reads as many characters from `known` as
        // `address` has. Only `address` is raised to upper case, so the table above must stay in
        // upper case.
        return address.size() == known.size() &&
               std::equal(address.begin(), address.end(), known.begin(),
                          [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
    });
}

std::vector<pid_t> process_ids(const fs::path& proc_root) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
        // Names that are not numbers, such as "net", do not parse and are passed over.
        if (auto pid = parse_number<pid_t>(it->path().filename().string()); pid && *pid > 0) pids.push_back(*pid);
    }
    return pids;
}

// Whether one of the process's open files is the socket `inode`. A process
// whose fd folder cannot be read (another user's, or gone) holds nothing
// the daemon can see.
bool holds_socket(const fs::path& proc_root, pid_t pid, std::uint64_t inode) {
    // /proc shows an open socket as a link whose text is "socket:[12345]", with the inode in the
    // brackets, so the link is read and not followed.
    const std::string wanted = fmt::format("socket:[{}]", inode);
    std::error_code ec;
    for (fs::directory_iterator it(proc_root / std::to_string(pid) / "fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code link_ec;
        const fs::path target = fs::read_symlink(it->path(), link_ec);
        if (!link_ec && target.native() == wanted) return true;
    }
    return false;
}

// Climbs from the process through its parents until it meets the browser or a member of its group.
// With browser 100, process 130 in group 130 whose parent 120 is in group 100 is accepted on the
// second round. The depth limit ends the climb even if entries read at different moments form a
// loop.
bool in_browser(pid_t pid, pid_t browser, const std::map<pid_t, ProcessIds>& known) {
    for (int depth = 0; depth < MAX_ANCESTRY; ++depth) {
        if (pid == browser) return true;
        const auto found = known.find(pid);
        // The climb also ends here at the top of the tree: parent 0 is never among the listed
        // processes.
        if (found == known.end()) return false;
        if (found->second.group == browser) return true;
        pid = found->second.parent;
    }
    return false;
}

std::vector<pid_t> members_among(const fs::path& proc_root, const std::vector<pid_t>& pids, pid_t browser) {
    // All the stat files are read before any process is judged, since in_browser looks up parents
    // as well as the process itself.
    std::map<pid_t, ProcessIds> known;
    for (pid_t pid : pids) {
        if (auto stat = read_whole_file(proc_root / std::to_string(pid) / "stat"))
            if (auto ids = parse_process_ids(*stat)) known.emplace(pid, *ids);
    }
    std::vector<pid_t> members;
    std::copy_if(pids.begin(), pids.end(), std::back_inserter(members),
                 [&](pid_t pid) { return in_browser(pid, browser, known); });
    return members;
}

std::string describe_holder(const fs::path& proc_root, const std::vector<pid_t>& pids, const PortListener& listener) {
    for (pid_t pid : pids) {
        if (!holds_socket(proc_root, pid, listener.inode)) continue;
        std::string name = read_whole_file(proc_root / std::to_string(pid) / "comm").value_or("?");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        return fmt::format("PID {} ({}) of uid {}", pid, name, listener.uid);
    }
    // The uid comes from the socket table, so it can be named even when no process's open files
    // reveal the socket.
    return fmt::format("a process of uid {} out of the daemon's sight", listener.uid);
}

}  // namespace

// The test compares text, so check_port_owner must keep its message equal to the constant and put
// the details in the cause.
bool is_port_held_by_another(const Error& error) { return error.message() == PORT_NOT_THE_BROWSERS; }

std::vector<PortListener> parse_port_listeners(std::string_view table, std::uint16_t port) {
    std::vector<PortListener> out;
    while (!table.empty()) {
        const auto end = std::min(table.find('\n'), table.size());
        const auto line = fields(table.substr(0, end));
        // The line is removed before any `continue`, or a skipped line would be read for ever. The
        // minimum covers a last line without a line break.
        table.remove_prefix(std::min(end + 1, table.size()));
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
        if (line.size() < 10 || line[3] != LISTEN_STATE) continue;
        const auto colon = line[1].rfind(':');
        if (colon == std::string_view::npos || !reaches_loopback(line[1].substr(0, colon))) continue;
        // The port is hexadecimal: "0100007F:2406" is port 9222.
        const auto local_port = parse_number<std::uint16_t>(line[1].substr(colon + 1), 16);
        const auto uid = parse_number<uid_t>(line[7]);
        const auto inode = parse_number<std::uint64_t>(line[9]);
        if (!local_port || *local_port != port || !uid || !inode) continue;
        out.push_back({*inode, *uid});
    }
    return out;
}

std::optional<ProcessIds> parse_process_ids(std::string_view stat) {
    // "pid (name) state ppid pgrp ...": the name ends at the last ')'.
    const auto close = stat.rfind(')');
    // Searching from the end keeps a name with parentheses whole: "42 (a) b) S 1 42" gives parent
    // 1 and group 42.
    if (close == std::string_view::npos) return std::nullopt;
    const auto rest = fields(stat.substr(close + 1));
    if (rest.size() < 3) return std::nullopt;
    const auto parent = parse_number<pid_t>(rest[1]);
    const auto group = parse_number<pid_t>(rest[2]);
    if (!parent || !group) return std::nullopt;
    return ProcessIds{*parent, *group};
}

std::vector<pid_t> browser_members(const fs::path& proc_root, pid_t browser) {
    return members_among(proc_root, process_ids(proc_root), browser);
}

Status check_port_owner(const fs::path& proc_root, std::uint16_t port, std::optional<pid_t> browser) {
    std::vector<PortListener> listeners;
    for (const char* table : {"net/tcp", "net/tcp6"}) {
        const auto text = read_whole_file(proc_root / table);
        // A table that cannot be read is skipped. Only when neither table yields a listener does
        // the check fail below.
        if (!text) continue;
        auto found = parse_port_listeners(*text, port);
        listeners.insert(listeners.end(), found.begin(), found.end());
    }
    if (listeners.empty()) return Error(fmt::format("nothing listens on 127.0.0.1:{} any more", port));

    const std::vector<pid_t> pids = process_ids(proc_root);
    std::vector<pid_t> members;
    // Without a browser the members stay empty, so the first listener already leads to the error.
    if (browser) members = members_among(proc_root, pids, *browser);

    for (const auto& listener : listeners) {
        const bool ours = std::any_of(members.begin(), members.end(),
                                      [&](pid_t pid) { return holds_socket(proc_root, pid, listener.inode); });
        if (ours) continue;
        return Error(std::string(PORT_NOT_THE_BROWSERS))
            .caused_by(Error(fmt::format("127.0.0.1:{} is held by {}", port, describe_holder(proc_root, pids, listener))));
    }
    return Status{};
}

}  // namespace ruzurizura
