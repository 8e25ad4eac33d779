// Who holds the debugging port, read from a /proc tree that the test lays
// out in its own folder: the socket tables, processes' stat files and their
// fd links.
#include "browser/port_owner.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ruzurizura;

constexpr std::uint16_t PORT = 9222;

const char* const TCP_HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One line of /proc/net/tcp or tcp6.
std::string tcp_line(const std::string& local, const std::string& state, unsigned uid, unsigned long inode) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000 " +
           std::to_string(uid) + "        0 " + std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(PortListenersTest, KeepsTheListenersAConnectionTo127001Reaches) {
    struct Case {
        const char* what;
        std::string line;
        std::vector<PortListener> expected;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1, listening", tcp_line("0100007F:2406", "0A", 999, 555), {{555, 999}}},
        {"any IPv4 address", tcp_line("00000000:2406", "0A", 1001, 7), {{7, 1001}}},
        {"any IPv6 address", tcp_line("00000000000000000000000000000000:2406", "0A", 1001, 8), {{8, 1001}}},
        {"::ffff:127.0.0.1", tcp_line("0000000000000000FFFF00000100007F:2406", "0A", 1001, 9), {{9, 1001}}},
        {"lower-case hex", tcp_line("0000000000000000ffff00000100007f:2406", "0A", 1001, 10), {{10, 1001}}},
        {"an established connection", tcp_line("0100007F:2406", "01", 999, 556), {}},
        {"another port", tcp_line("0100007F:2407", "0A", 999, 557), {}},
        {"another address", tcp_line("0101A8C0:2406", "0A", 999, 558), {}},
        {"::1 is not reached", tcp_line("00000000000000000000000001000000:2406", "0A", 999, 559), {}},
        {"a line cut short", "   0: 0100007F:2406 00000000:0000 0A 00000000:00000000\n", {}},
        {"a port that is no number", tcp_line("0100007F:24X6", "0A", 999, 560), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_port_listeners(TCP_HEADER + c.line, PORT), c.expected) << c.what;
    }
    // Several lines, the last without its newline.
    std::string table = TCP_HEADER + tcp_line("0100007F:2406", "0A", 999, 1) + tcp_line("0100007F:0050", "0A", 0, 2) +
                        tcp_line("00000000:2406", "0A", 1001, 3);
    table.pop_back();
    EXPECT_EQ(parse_port_listeners(table, PORT), (std::vector<PortListener>{{1, 999}, {3, 1001}}));
}

TEST(PortListenersTest, ReadsParentAndGroupPastANameWithBlanksAndParentheses) {
    EXPECT_EQ(parse_process_ids("433 (Socket Process) S 5326 5320 5320 0 -1"), (ProcessIds{5326, 5320}));
    EXPECT_EQ(parse_process_ids("7 (a) b) (c) R 1 7 7 0"), (ProcessIds{1, 7}));
    EXPECT_EQ(parse_process_ids("7 (name S 1 7"), std::nullopt);
    EXPECT_EQ(parse_process_ids("7 (name) S 1"), std::nullopt);
    EXPECT_EQ(parse_process_ids("7 (name) S x 7"), std::nullopt);
}

// A /proc tree: cage (100) with Firefox (101) in its group, a helper
// (102) that Firefox started and that left the group, and a stranger (200).
class PortOwnerTest : public ::testing::Test {
protected:
    PortOwnerTest() {
        fs::create_directories(root_ / "net");
        process(100, "cage", 1, 100, {});
        process(101, "firefox-esr", 100, 100, {});
        process(102, "Socket Process", 101, 102, {});
        process(200, "squatter", 1, 200, {});
        // Not a process: ignored.
        fs::create_directories(root_ / "sys");
    }
    void process(int pid, const std::string& name, int parent, int group, const std::vector<unsigned long>& sockets) {
        const fs::path dir = root_ / std::to_string(pid);
        fs::create_directories(dir / "fd");
        std::ofstream(dir / "stat") << pid << " (" << name << ") S " << parent << " " << group << " " << group
                                    << " 0 -1 4194560\n";
        std::ofstream(dir / "comm") << name << "\n";
        // The first fds are files, as in any process.
        fs::create_symlink("/dev/null", dir / "fd" / "0");
        int fd = 3;
        for (unsigned long inode : sockets)
            fs::create_symlink("socket:[" + std::to_string(inode) + "]", dir / "fd" / std::to_string(fd++));
    }
    void holds(int pid, unsigned long inode) {
        fs::create_symlink("socket:[" + std::to_string(inode) + "]", root_ / std::to_string(pid) / "fd" / "21");
    }
    void tables(const std::string& tcp, const std::string& tcp6 = {}) {
        std::ofstream(root_ / "net" / "tcp") << TCP_HEADER << tcp;
        std::ofstream(root_ / "net" / "tcp6") << TCP_HEADER << tcp6;
    }
    std::string refusal(std::optional<pid_t> browser) {
        auto checked = check_port_owner(root_, PORT, browser);
        if (checked) return "accepted";
        return std::string(is_port_held_by_another(checked.error()) ? "" : "(other) ") + checked.error().text();
    }

    const kiosk_test::TempFolder folder_{"port-owner-test"};
    const fs::path root_ = folder_.path();
};

TEST_F(PortOwnerTest, AcceptsOnlyAPortTheBrowsersProcessesHold) {
    holds(101, 555);
    holds(102, 556);
    holds(200, 777);
    struct Case {
        const char* what;
        std::string tcp;
        std::string tcp6;
        std::optional<pid_t> browser;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Firefox in cage's group", tcp_line("0100007F:2406", "0A", 999, 555), {}, 100, "accepted"},
        {"a descendant of cage outside its group", tcp_line("0100007F:2406", "0A", 999, 556), {}, 100, "accepted"},
        {"a stranger that the daemon sees", tcp_line("0100007F:2406", "0A", 1001, 777), {}, 100,
         "not the browser's debugging port: 127.0.0.1:9222 is held by PID 200 (squatter) of uid 1001"},
        {"a stranger on the IPv6 wildcard", tcp_line("0100007F:2406", "0A", 999, 555),
         tcp_line("00000000000000000000000000000000:2406", "0A", 1001, 777), 100,
         "not the browser's debugging port: 127.0.0.1:9222 is held by PID 200 (squatter) of uid 1001"},
        {"a stranger out of sight", tcp_line("00000000:2406", "0A", 1001, 888), {}, 100,
         "not the browser's debugging port: 127.0.0.1:9222 is held by a process of uid 1001 out of the daemon's "
         "sight"},
        {"another browser's group", tcp_line("0100007F:2406", "0A", 999, 555), {}, 200,
         "not the browser's debugging port: 127.0.0.1:9222 is held by PID 101 (firefox-esr) of uid 999"},
        {"no browser runs", tcp_line("0100007F:2406", "0A", 999, 555), {}, std::nullopt,
         "not the browser's debugging port: 127.0.0.1:9222 is held by PID 101 (firefox-esr) of uid 999"},
        {"nothing listens", tcp_line("0100007F:2406", "01", 999, 555), {}, 100,
         "(other) nothing listens on 127.0.0.1:9222 any more"},
    };
    for (const auto& c : cases) {
        tables(c.tcp, c.tcp6);
        EXPECT_EQ(refusal(c.browser), c.expected) << c.what;
    }
}

TEST_F(PortOwnerTest, AProcessWhoseFoldersCannotBeReadHoldsNothing) {
    // A process that went between the listing and the look (or another
    // user's, whose fd folder is closed): no stat, no fd folder.
    fs::create_directories(root_ / "300");
    tables(tcp_line("0100007F:2406", "0A", 999, 555));
    EXPECT_EQ(refusal(100),
              "not the browser's debugging port: 127.0.0.1:9222 is held by a process of uid 999 out of the daemon's "
              "sight");
    holds(101, 555);
    EXPECT_EQ(refusal(100), "accepted");
}

}  // namespace
