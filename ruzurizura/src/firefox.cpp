#include "firefox.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include "command_handler.hpp"
#include "log.hpp"

extern char** environ;

namespace ruzurizura {
namespace {

namespace asio = boost::asio;
using kiosk_input::Awaitable;
using kiosk_input::Error;
using kiosk_input::Result;
using kiosk_input::Status;

const auto logger = kiosk_input::log::module_logger("ruzurizura::firefox");

// After this many consecutive failed launches the browser is reported as
// not running.
constexpr std::uint64_t RUNNING_REPORT_THRESHOLD = 3;

#ifndef P_PIDFD
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

std::string os_error_text(int code) { return std::error_code(code, std::system_category()).message(); }

// Words the child's end as systemctl's is worded: waitid reports it as a
// siginfo record, which maps back onto a wait status.
std::string describe_exit(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED:
            return exit_status_text(W_EXITCODE(info.si_status, 0));
        case CLD_KILLED:
            return exit_status_text(info.si_status);
        case CLD_DUMPED:
            return exit_status_text(info.si_status | WCOREFLAG);
        default:
            return fmt::format("unknown status {} (code {})", info.si_status, info.si_code);
    }
}

// The daemon's environment with MOZ_ENABLE_WAYLAND=1 put in.
std::vector<std::string> browser_environment() {
    constexpr std::string_view wayland = "MOZ_ENABLE_WAYLAND=";
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        if (text.substr(0, wayland.size()) != wayland) env.emplace_back(text);
    }
    env.emplace_back("MOZ_ENABLE_WAYLAND=1");
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

Awaitable<Status> supervise_browser(kiosk_input::OneshotReceiver start, BidiSender bidi, RuntimeState state,
                                    FirefoxTaskTiming timing) {
    KLOG_DEBUG(logger, "waiting for initial config before launching Firefox");
    if (!co_await start.wait()) co_return Error("Firefox start signal channel closed");

    std::uint64_t attempt = 0;
    bool relaunch = false;
    for (;;) {
        auto launched = launch_browser();
        if (!launched) {
            ++attempt;
            KLOG_WARN(logger, "failed to spawn Firefox (attempt {}): {}", attempt, launched.error().text());
            state.mark_launch_failed(attempt < RUNNING_REPORT_THRESHOLD);
            const auto cap = static_cast<std::uint64_t>(LAUNCH_RETRY_CAP.count());
            const std::uint64_t seconds = std::min(attempt, cap / 2) * 2;
            KLOG_WARN(logger, "retrying Firefox launch in {}s", seconds);
            co_await kiosk_input::sleep_for(timing.second * seconds);
            continue;
        }

        BrowserProcess browser = std::move(launched).value();
        attempt = 0;
        state.mark_firefox_started();
        KLOG_INFO(logger, "Firefox launched with PID: {}", browser.pid());
        if (relaunch) {
            // A new browser has no session and shows about:blank: make the
            // control task forget the old connection, then show the page again.
            // Requests are named before the co_await: g++ 12 mishandles
            // temporaries converted inside a co_await expression.
            BidiRequest reset = ResetSession{};
            if (!co_await bidi.send(std::move(reset)))
                KLOG_WARN(logger, "failed to reset BiDi session after Firefox relaunch: {}", "channel closed");
            BidiRequest reapply = ReapplyCurrentUrl{};
            if (!co_await bidi.send(std::move(reapply)))
                KLOG_WARN(logger, "failed to notify BiDi after Firefox relaunch: {}", "channel closed");
        } else {
            relaunch = true;
        }

        auto exited = co_await browser.wait();
        if (exited) KLOG_WARN(logger, "Firefox exited with status: {}", *exited);
        else KLOG_WARN(logger, "failed while waiting for Firefox: {}", exited.error().text());
        state.mark_firefox_exited();

        KLOG_DEBUG(logger, "restarting Firefox in {} seconds", FIREFOX_RESTART_DELAY.count());
        co_await kiosk_input::sleep_for(timing.second * FIREFOX_RESTART_DELAY.count());
    }
}

}  // namespace

BrowserProcess::BrowserProcess(BrowserProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)) {}

BrowserProcess& BrowserProcess::operator=(BrowserProcess&& other) noexcept {
    if (this != &other) {
        if (pidfd_ >= 0) ::close(pidfd_);
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
    }
    return *this;
}

BrowserProcess::~BrowserProcess() {
    // Only our reference goes; the browser keeps running.
    if (pidfd_ >= 0) ::close(pidfd_);
}

Awaitable<Result<std::string>> BrowserProcess::wait() {
    siginfo_t info{};
    if (pidfd_ < 0) {
        // No process descriptor (a kernel without pidfd): wait on the pool
        // for blocking work instead.
        const pid_t pid = pid_;
        auto outcome = co_await kiosk_input::spawn_blocking([pid]() -> Result<siginfo_t> {
                           siginfo_t blocking_info{};
                           while (::waitid(P_PID, static_cast<id_t>(pid), &blocking_info, WEXITED) != 0)
                               if (errno != EINTR) return Error(os_error_text(errno));
                           return blocking_info;
                       }).join();
        if (!outcome.joined()) co_return Error(outcome.join_error().description());
        if (!outcome.value()) co_return outcome.value().error();
        co_return describe_exit(*outcome.value());
    }

    // The descriptor becomes readable once the process has ended. Readiness
    // is only a hint (the reactor may report a descriptor number that was
    // closed and reused), so the process is asked without blocking and the
    // wait resumes until it really has ended.
    asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, ::dup(pidfd_));
    for (;;) {
        info = siginfo_t{};
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0) {
            if (info.si_pid != 0) co_return describe_exit(info);
        } else if (errno != EAGAIN && errno != EINTR) {
            co_return Error(os_error_text(errno));
        }
        auto [ec] = co_await readable.async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Error(ec.message());
    }
}

Result<BrowserProcess> launch_browser() {
    std::vector<std::string> args = {"cage", "--", "firefox", "--kiosk",
                                     fmt::format("--remote-debugging-port={}", REMOTE_DEBUGGING_PORT),
                                     "about:blank", "--no-remote"};
    auto env = browser_environment();
    auto argv = pointers(args);
    auto envp = pointers(env);

    // The browser starts with default signal handling and an empty mask,
    // whatever the daemon has set for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "cage", nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Error(os_error_text(rc)).context("failed to spawn cage/firefox");

    // The process stays a zombie until it is waited for, so the descriptor
    // always refers to this child.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return BrowserProcess(pid, pidfd);
}

kiosk_input::JoinHandle<Status> spawn_firefox_task(kiosk_input::OneshotReceiver start, BidiSender bidi,
                                                   RuntimeState state) {
    return spawn_firefox_task(std::move(start), std::move(bidi), std::move(state), FirefoxTaskTiming{});
}

kiosk_input::JoinHandle<Status> spawn_firefox_task(kiosk_input::OneshotReceiver start, BidiSender bidi,
                                                   RuntimeState state, FirefoxTaskTiming timing) {
    KLOG_INFO(logger, "starting Firefox task");
    return kiosk_input::spawn(supervise_browser(std::move(start), std::move(bidi), std::move(state), timing));
}

}  // namespace ruzurizura
