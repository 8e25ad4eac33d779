// A /proc tree that a test lays out in its own temporary folder: processes'
// stat, cmdline and comm files, changed between two readings as the kernel
// would change them.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "temp_folder.hpp"

namespace kiosk_test {

class FakeProc {
public:
    FakeProc() = default;
    FakeProc(const FakeProc&) = delete;
    FakeProc& operator=(const FakeProc&) = delete;

    const std::filesystem::path& root() const { return root_.path(); }

    // A process: its name, state letter, parent, group, CPU time (user and
    // system, in clock ticks) and start time; `cmdline` with NULs or blanks
    // between the words, as the process wrote it.
    void process(pid_t pid, const std::string& name, char state, pid_t parent, pid_t group,
                 std::uint64_t cpu_ticks, std::uint64_t start_ticks, const std::string& cmdline) {
        const auto dir = root_ / std::to_string(pid);
        std::filesystem::create_directories(dir);
        write(dir / "stat", fmt::format("{} ({}) {} {} {} 0 0 -1 4194560 100 0 0 0 {} {} 0 0 20 0 1 0 {} 1000 "
                                        "100 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n",
                                        pid, name, state, parent, group, cpu_ticks / 2, cpu_ticks - cpu_ticks / 2,
                                        start_ticks));
        write(dir / "cmdline", cmdline);
        write(dir / "comm", name + "\n");
    }
    void gone(pid_t pid) {
        std::error_code ignored;
        std::filesystem::remove_all(root_ / std::to_string(pid), ignored);
    }
    // The socket `inode` open in `pid`, listening on 127.0.0.1:`port`.
    void listener(pid_t pid, std::uint16_t port, unsigned long inode) {
        std::filesystem::create_directories(root_ / "net");
        write(root_ / "net" / "tcp",
              fmt::format("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                          "inode\n   0: 0100007F:{:04X} 00000000:0000 0A 00000000:00000000 00:00000000 00000000 "
                          "{}        0 {} 1 0000000000000000 100 0 0 10 0\n",
                          port, getuid(), inode));
        const auto fd = root_ / std::to_string(pid) / "fd";
        std::filesystem::create_directories(fd);
        std::error_code ignored;
        std::filesystem::remove(fd / "3", ignored);
        std::filesystem::create_symlink(fmt::format("socket:[{}]", inode), fd / "3");
    }

private:
    // Whole at once, as the kernel gives a file: a reader never sees half.
    static void write(const std::filesystem::path& path, const std::string& text) {
        const auto next = path.string() + ".next";
        {
            std::ofstream out(next, std::ios::binary | std::ios::trunc);
            out << text;
        }
        std::filesystem::rename(next, path);
    }

    TempFolder root_{"fake-proc"};
};

// The command lines of the browser's processes, as the fork server's
// children write theirs (blanks) and the main process has it (NULs).
inline std::string firefox_main_cmdline() {
    using namespace std::string_literals;
    return "/usr/lib/firefox-esr/firefox-esr\0--kiosk\0http://a/\0"s;
}
inline std::string content_cmdline(pid_t main, const std::string& kind) {
    return fmt::format("/usr/lib/firefox-esr/firefox-esr -contentproc -isForBrowser -prefsLen 3 -parentBuildID 1 "
                       "-appDir /usr/lib/firefox-esr/browser -parentPid {} {} 7 {}",
                       main, kind == "tab" ? "{0f1c}" : "{9e2d}", kind);
}

}  // namespace kiosk_test
