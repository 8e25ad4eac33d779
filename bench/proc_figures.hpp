// What /proc says of a process, for the programs that weigh the daemon.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace kiosk_bench {

// One "Key:   1234 kB" field of /proc/{process}/smaps_rollup in KiB ("self"
// for this process); -1 when it is missing.
inline long rollup_kib(const std::string& process, const std::string& key) {
    std::ifstream in("/proc/" + process + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":")) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

}  // namespace kiosk_bench
