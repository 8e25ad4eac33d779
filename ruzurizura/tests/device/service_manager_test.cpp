// What systemd learns from the daemon: the notification socket as systemd
// names it, the watchdog's time-out, the status line, and pings that stop
// while a watched task is stuck in a step and come back when it moves.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "log_capture.hpp"
#include "temp_folder.hpp"
#include "device/service_manager.hpp"

namespace ruzurizura {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A datagram socket standing in for systemd's: bound to a path in a folder
// of its own, or to an abstract name.
class FakeSystemd {
public:
    explicit FakeSystemd(bool abstract) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        name_ = abstract ? "@" + folder_.path().filename().string() : (folder_ / "notify").string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        name_.copy(address.sun_path, name_.size());
        socklen_t length = offsetof(sockaddr_un, sun_path) + name_.size();
        if (abstract) address.sun_path[0] = '\0';
        else ++length;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) ADD_FAILURE() << "bind " << name_;
        // A bound on a hang, not a deadline the daemon's pace must meet.
        timeval limit{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~FakeSystemd() {
        ::close(fd_);
    }
    const std::string& name() const { return name_; }
    // The next message; empty when none came within the bound.
    std::string receive() {
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    // Messages until one satisfies `wanted`; false if the messages stop.
    template <class P>
    bool receive_until(P wanted) {
        for (int i = 0; i < 1000; ++i) {
            const std::string message = receive();
            if (message.empty()) return false;
            if (wanted(message)) return true;
        }
        return false;
    }

private:
    const kiosk_test::TempFolder folder_{"notify-test"};
    int fd_ = -1;
    std::string name_;
};

bool pings(const std::string& message) { return message.find("WATCHDOG=1\n") != std::string::npos; }

TEST(NotifySocketTest, ReachesAPathAndAnAbstractNameAndRefusesWhatIsNeither) {
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract" : "path");
        FakeSystemd systemd(abstract);
        auto socket = NotifySocket::from(systemd.name().c_str());
        ASSERT_TRUE(socket);
        ASSERT_TRUE(socket->send("READY=1\nSTATUS=up"));
        EXPECT_EQ(systemd.receive(), "READY=1\nSTATUS=up");
    }
    const std::string too_long = "/" + std::string(sizeof(sockaddr_un::sun_path), 'a');
    for (const char* name : {static_cast<const char*>(nullptr), "", "relative/notify", too_long.c_str()}) {
        SCOPED_TRACE(name ? name : "(unset)");
        EXPECT_FALSE(NotifySocket::from(name));
    }
    // Nobody listening: a failed send, not a stop.
    EXPECT_FALSE(NotifySocket::from("/nonexistent/notify")->send("READY=1"));
}

TEST(WatchdogTimeoutTest, TakenOnlyForThisProcessAndOnlyWhenItIsAWholeNumber) {
    struct Case {
        const char* usec;
        const char* pid;
        std::optional<std::chrono::microseconds> timeout;
    } cases[] = {
        {"30000000", nullptr, 30s},
        {"30000000", "4242", 30s},
        {"30000000", "", 30s},
        {"30000000", "4243", std::nullopt},  // another process's
        {"30000000", "42x", std::nullopt},
        {nullptr, "4242", std::nullopt},
        {"", nullptr, std::nullopt},
        {"0", nullptr, std::nullopt},
        {"-5", nullptr, std::nullopt},
        {"30s", nullptr, std::nullopt},
        {"99999999999999999999999", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " / " + (c.pid ? c.pid : "(unset)"));
        EXPECT_EQ(watchdog_timeout(c.usec, c.pid, 4242), c.timeout);
    }
}

TEST(StatusLineTest, SaysThePageThePollAndTheBrowserAtAGlance) {
    const auto now = steady_clock::now();
    RuntimeStatus showing{.current_display_url = "https://kiosk.example.org/lobby", .error = std::nullopt, .launch_pending = false,
                          .firefox_running = true, .firefox_started_at = now - 2h - 5min};
    RuntimeStatus starting;
    RuntimeStatus down = showing;
    down.firefox_running = false;
    down.firefox_started_at.reset();
    RuntimeStatus secret = showing;
    secret.current_display_url = "https://kiosk:hunter2@kiosk.example.org/lobby?desk=3";
    RuntimeStatus hostile = showing;
    hostile.current_display_url = "https://x/\nSTATUS=forged\n" + std::string(400, 'a');
    struct Case {
        const char* what;
        RuntimeStatus status;
        std::optional<PollOutcome> poll;
        std::string line;
    } cases[] = {
        {"working", showing, PollOutcome{true, now - 4s},
         "showing https://kiosk.example.org/lobby; last poll ok 4 s ago; browser up 2 h"},
        {"just started", starting, std::nullopt, "no page yet; no poll yet; browser not started yet"},
        {"server and browser down", down, PollOutcome{false, now - 3min},
         "showing https://kiosk.example.org/lobby; last poll failed 3 min ago; browser down"},
        {"every local account reads it: no user information", secret, PollOutcome{true, now - 4s},
         "showing https://***@kiosk.example.org/lobby?desk=3; last poll ok 4 s ago; browser up 2 h"},
        {"outside text stays on one short line", hostile, PollOutcome{true, now},
         "showing https://x/\\nSTATUS=forged\\n" + std::string(STATUS_URL_LIMIT - 27, 'a') +
             "…; last poll ok 0 s ago; browser up 2 h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(status_line(c.status, c.poll, now), c.line);
    }
    for (auto [span, text] : {std::pair{0s, "0 s"}, {119s, "119 s"}, {120s, "2 min"}, {7199s, "119 min"},
                              {7200s, "2 h"}, {47h, "47 h"}, {48h, "2 d"}})
        EXPECT_EQ(rough_duration(span), text);
}

class NotifyTest : public ::testing::Test {
protected:
    // Runs the notifier against the fake socket: pings every 100 ms, and a
    // task counts as stalled after 300 ms in one step.
    void start() {
        auto [state, receiver] = make_runtime_status_channel();
        receiver_.emplace(std::move(receiver));
        ServiceNotifySettings settings{.socket = *NotifySocket::from(systemd_.name().c_str()),
                                       .watchdog = 300ms,
                                       .stall_limit = 300ms};
        notifying_ = kiosk_runtime::spawn(notify_service_manager(settings, health_, state), rt_.executor());
    }
    void TearDown() override {
        if (notifying_) notifying_->abort();
    }

    kiosk_test::LogCapture log_;
    kiosk_runtime::Runtime rt_;
    FakeSystemd systemd_{false};
    std::shared_ptr<ServiceHealth> health_ = std::make_shared<ServiceHealth>();
    std::optional<StatusReceiver> receiver_;
    std::optional<kiosk_runtime::JoinHandle<void>> notifying_;
};

TEST_F(NotifyTest, ReadyFirstThenPingsThatStopWhileATaskIsStuckInAStep) {
    start();
    const std::string first = systemd_.receive();
    EXPECT_EQ(first.rfind("READY=1\nWATCHDOG=1\nSTATUS=no page yet; no poll yet", 0), 0u) << first;

    // Tasks that wait for work are not stuck, however long they wait:
    // four more turns take longer than the stall limit.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(pings(systemd_.receive()));
    health_->poll_ended(true);
    EXPECT_TRUE(systemd_.receive_until([](const std::string& m) { return m.find("last poll ok") != std::string::npos; }));

    // One step that does not end: the pings stop, the status line stays.
    health_->browser_control.busy();
    ASSERT_TRUE(systemd_.receive_until([](const std::string& m) { return !pings(m); }));
    EXPECT_FALSE(pings(systemd_.receive()));
    // And come back once the task moves again.
    health_->browser_control.idle();
    ASSERT_TRUE(systemd_.receive_until(pings));

    auto warnings = log_->messages(spdlog::level::warn, "ruzurizura::service");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("the BiDi task has been busy for ", 0), 0u) << warnings[0];
    EXPECT_TRUE(log_->contains(spdlog::level::info, "the BiDi task works again"));
}

TEST_F(NotifyTest, TheSetupScreenIsReadyAliveAndSaysSoUntilTheServerIsSet) {
    health_->setup_screen = true;
    start();
    EXPECT_EQ(systemd_.receive(), "READY=1\nWATCHDOG=1\nSTATUS=setup screen: no management server configured");
    // No comms task: the pings go on for as long as the screen is up.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(systemd_.receive(), "WATCHDOG=1\nSTATUS=setup screen: no management server configured");
    // A stuck browser control task still stops them.
    health_->browser_control.busy();
    ASSERT_TRUE(systemd_.receive_until([](const std::string& m) { return !pings(m); }));
    health_->browser_control.idle();
    ASSERT_TRUE(systemd_.receive_until(pings));
    // Up because the boot partition is not mounted: the status line says so.
    health_->boot_partition_unmounted = true;
    EXPECT_TRUE(systemd_.receive_until([](const std::string& m) {
        return m.find("STATUS=setup screen: the boot partition is not mounted") != std::string::npos;
    }));
    // Once a server is set, the usual status line.
    health_->setup_screen = false;
    EXPECT_TRUE(systemd_.receive_until(
        [](const std::string& m) { return m.find("STATUS=no page yet; no poll yet") != std::string::npos; }));
}

TEST_F(NotifyTest, TheVariablesLeaveTheEnvironmentOfWhatTheDaemonStarts) {
    ::setenv("NOTIFY_SOCKET", systemd_.name().c_str(), 1);
    ::setenv("WATCHDOG_USEC", "30000000", 1);
    ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
    auto taken = take_service_notify_settings();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->watchdog, std::chrono::microseconds(30s));
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) EXPECT_EQ(std::getenv(name), nullptr);
    EXPECT_FALSE(take_service_notify_settings());
}

}  // namespace
}  // namespace ruzurizura
