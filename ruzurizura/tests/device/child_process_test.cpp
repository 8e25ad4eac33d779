// test-labels: unit;threads
// Child processes: what a child inherits from the daemon (nothing but the
// standard descriptors, default signal handling) and how its end is told.
#include "device/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "temp_folder.hpp"
#include "wait_until.hpp"

namespace ruzurizura {
namespace {

namespace fs = std::filesystem;

// The arguments are raw wait statuses: the exit code sits in the second byte, a signal number in
// the low seven bits, and 0x80 marks a core dump. So 1 << 8 (256) reads as exit code 1, and
// SIGABRT | 0x80 (134) as signal 6 with a core.
TEST(ExitStatusText, DescribesExitCodesAndSignals) {
    EXPECT_EQ(exit_status_text(0), "exit status: 0");
    EXPECT_EQ(exit_status_text(1 << 8), "exit status: 1");
    EXPECT_EQ(exit_status_text(255 << 8), "exit status: 255");
    EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
    EXPECT_EQ(exit_status_text(SIGTERM), "signal: 15 (SIGTERM)");
    EXPECT_EQ(exit_status_text(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");
}

class ChildProcessTest : public ::testing::Test {
protected:
    kiosk_runtime::Runtime rt_{2, 2};

    // Blocks the test until the child has ended. A failed wait is recorded and gives a status of
    // -1, so the error is not dereferenced as a value; an ASSERT could not be used in a function
    // that returns one.
    ExitStatus wait_for(ChildProcess& child) {
        auto ended = rt_.block_on(child.wait());
        EXPECT_TRUE(ended.ok()) << ended.error().text();
        return ended.ok() ? *ended : ExitStatus{-1};
    }

    // Reads one line of /proc/<pid>/status, such as "SigBlk:" followed by a tab and the mask. For
    // SigBlk the search for the value starts at index 7, just after the colon. Gives "" when the
    // process or the field is not there.
    static std::string status_field(pid_t pid, const std::string& name) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(name + ":")) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
        return "";
    }
};

TEST_F(ChildProcessTest, ChildKeepsOnlyTheStandardDescriptorsWhateverTheDaemonHolds) {
    // Descriptors the daemon holds without close-on-exec: a socket pair and
    // a file, as a connection or a state file might be.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int file = ::open("/proc/self/status", O_RDONLY);
    ASSERT_GE(file, 0);

    // Descriptors are compared by what they point at, not by number, since the child may use the
    // same numbers for files of its own.
    const auto target = [](const fs::path& fd) { return fs::read_symlink(fd).string(); };
    const std::set<std::string> held = {target("/proc/self/fd/" + std::to_string(pair[0])),
                                        target("/proc/self/fd/" + std::to_string(pair[1])),
                                        target("/proc/self/fd/" + std::to_string(file))};

    auto child = spawn_child({"sleep", "30"});
    ASSERT_TRUE(child.ok()) << child.error().text();
    // The program may hold a file of its own for a moment while it starts
    // (its locale, say); none of the daemon's may be there.
    const fs::path fds = "/proc/" + std::to_string(child->pid()) + "/fd";
    std::set<std::string> seen;
    for (const auto& entry : fs::directory_iterator(fds)) {
        // A descriptor may be closed between the listing and the readlink; such an entry is passed
        // over.
        std::error_code ec;
        const auto link = fs::read_symlink(entry.path(), ec);
        if (!ec) seen.insert(link.string());
    }
    for (const auto& ours : held) EXPECT_FALSE(seen.contains(ours)) << ours;
    EXPECT_EQ(target(fds / "0"), "/dev/null");
    // The mask has one bit for each signal and survives exec, so zeros mean that no signal blocked
    // in the parent stays blocked in the child.
    EXPECT_EQ(status_field(child->pid(), "SigBlk"), "0000000000000000");

    ::kill(child->pid(), SIGKILL);
    EXPECT_EQ(wait_for(*child).text(), "signal: 9 (SIGKILL)");
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(file);
}

TEST_F(ChildProcessTest, WaitTellsHowTheChildEnded) {
    struct Case {
        std::vector<std::string> argv;
        std::string text;
        bool success;
    } cases[] = {
        {{"true"}, "exit status: 0", true},
        {{"sh", "-c", "exit 3"}, "exit status: 3", false},
        {{"sh", "-c", "kill -TERM $$"}, "signal: 15 (SIGTERM)", false},
    };
    for (const auto& c : cases) {
        auto child = spawn_child(c.argv);
        ASSERT_TRUE(child.ok()) << child.error().text();
        const ExitStatus ended = wait_for(*child);
        EXPECT_EQ(ended.text(), c.text) << c.argv.back();
        EXPECT_EQ(ended.success(), c.success) << c.argv.back();
    }
}

TEST_F(ChildProcessTest, OwnProcessGroupAndEnvironment) {
    const kiosk_test::TempFolder folder("child-env");
    const fs::path out = folder / "out";
    ChildOptions options;
    // The parent has its own KIOSK_CHILD_TEST set to "original" while the child is started, so
    // "replaced" in the output proves that the options win over the inherited value.
    options.environment = {"KIOSK_CHILD_TEST=replaced", "HOME=/nowhere"};
    options.own_process_group = true;
    ::setenv("KIOSK_CHILD_TEST", "original", 1);
    // The sleep keeps the child alive while its group is looked at; the signal to the group ends
    // it early.
    auto child = spawn_child({"sh", "-c", "echo \"$KIOSK_CHILD_TEST $HOME\" > " + out.string() + "; sleep 30"}, options);
    ::unsetenv("KIOSK_CHILD_TEST");
    ASSERT_TRUE(child.ok()) << child.error().text();
    // A group id equal to the process id makes the child the leader of a new group, which is what
    // kill with the negated id relies on.
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    std::error_code ec;
    // The shell creates the file empty before echo writes to it, so its existence is not enough.
    // While it is missing, file_size returns a huge value with ec set, hence the second check.
    EXPECT_TRUE(kiosk_test::wait_until([&] { return fs::file_size(out, ec) > 0 && !ec; }));
    ::kill(-child->pid(), SIGTERM);
    EXPECT_EQ(wait_for(*child).text(), "signal: 15 (SIGTERM)");
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "replaced /nowhere");
}

TEST_F(ChildProcessTest, MissingProgramIsTheSystemsText) {
    // A failed exec comes back from spawn_child itself, as the bare system text, and not later
    // from wait.
    auto child = spawn_child({"ruzurizura-no-such-program"});
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().text(), "No such file or directory");
}

}  // namespace
}  // namespace ruzurizura
