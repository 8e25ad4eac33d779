#include "device/service_manager.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "server/setup_screen.hpp"
#include "server/url_rules.hpp"
#include "text.hpp"

namespace ruzurizura {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

const auto service_log = kiosk_runtime::log::module_logger("ruzurizura::service");

std::int64_t ticks(steady_clock::time_point at) { return at.time_since_epoch().count(); }

template <class T>
std::optional<T> whole_number(const char* text) {
    if (!text) return std::nullopt;
    return kiosk_runtime::parse_number<T>(text);
}

// The tasks whose progress the watchdog needs, by the names their logs use.
struct Watched {
    const char* name;
    TaskProgress ServiceHealth::*progress;
};
constexpr Watched WATCHED[] = {{"comms", &ServiceHealth::comms}, {"BiDi", &ServiceHealth::browser_control}};

}  // namespace

std::optional<NotifySocket> NotifySocket::from(const char* value) {
    if (!value || !*value) return std::nullopt;
    const std::string_view name(value);
    NotifySocket socket;
    // An abstract name: a leading NUL instead of the "@".
    if (name.front() != '/' && name.front() != '@') return std::nullopt;
    if (name.size() >= sizeof(socket.address_.sun_path)) return std::nullopt;
    socket.address_.sun_family = AF_UNIX;
    std::memcpy(socket.address_.sun_path, name.data(), name.size());
    if (name.front() == '@') socket.address_.sun_path[0] = '\0';
    socket.length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                            (name.front() == '@' ? 0 : 1));
    return socket;
}

bool NotifySocket::send(std::string_view message) const {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address_), length_);
    ::close(fd);
    return sent == static_cast<ssize_t>(message.size());
}

std::optional<std::chrono::microseconds> watchdog_timeout(const char* usec, const char* pid, pid_t self) {
    const auto timeout = whole_number<std::uint64_t>(usec);
    if (!timeout || *timeout == 0) return std::nullopt;
    // Set for another process (a parent that did not take it out).
    if (pid && *pid) {
        const auto owner = whole_number<pid_t>(pid);
        if (!owner || *owner != self) return std::nullopt;
    }
    return std::chrono::microseconds(*timeout);
}

std::optional<ServiceNotifySettings> take_service_notify_settings() {
    auto socket = NotifySocket::from(std::getenv("NOTIFY_SOCKET"));
    auto watchdog = watchdog_timeout(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
    if (!socket) return std::nullopt;
    return ServiceNotifySettings{.socket = *socket, .watchdog = watchdog};
}

void TaskProgress::busy() { busy_since_.store(ticks(steady_clock::now()), std::memory_order_relaxed); }

void TaskProgress::idle() { busy_since_.store(IDLE, std::memory_order_relaxed); }

steady_clock::duration TaskProgress::busy_for(steady_clock::time_point now) const {
    const std::int64_t since = busy_since_.load(std::memory_order_relaxed);
    if (since == IDLE) return steady_clock::duration::zero();
    return std::max(steady_clock::duration::zero(), now - steady_clock::time_point(steady_clock::duration(since)));
}

void ServiceHealth::poll_ended(bool ok) {
    std::lock_guard guard(lock_);
    last_poll_ = PollOutcome{ok, steady_clock::now()};
}

std::optional<PollOutcome> ServiceHealth::last_poll() const {
    std::lock_guard guard(lock_);
    return last_poll_;
}

std::string rough_duration(steady_clock::duration span) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(span).count();
    if (s < 120) return fmt::format("{} s", std::max<long long>(s, 0));
    if (s < 120 * 60) return fmt::format("{} min", s / 60);
    if (s < 48 * 3600) return fmt::format("{} h", s / 3600);
    return fmt::format("{} d", s / 86400);
}

std::string status_line(const RuntimeStatus& status, std::optional<PollOutcome> poll, steady_clock::time_point now) {
    std::string line;
    if (status.current_display_url.empty()) {
        line = "no page yet";
    } else {
        // The server's text: one line, short enough to read, and without
        // the address's user information, which every local account can
        // read here (systemctl status).
        const std::string url = kiosk_runtime::escape_controls(without_credentials(status.current_display_url));
        const std::string_view shown = kiosk_runtime::utf8_prefix(url, STATUS_URL_LIMIT);
        line = "showing " + std::string(shown) + (shown.size() < url.size() ? "…" : "");
    }
    if (poll)
        line += fmt::format("; last poll {} {} ago", poll->ok ? "ok" : "failed", rough_duration(now - poll->at));
    else
        line += "; no poll yet";
    if (status.firefox_running && status.firefox_started_at)
        line += "; browser up " + rough_duration(now - *status.firefox_started_at);
    else if (status.launch_pending)
        line += "; browser not started yet";
    else
        line += "; browser down";
    return line;
}

Awaitable<void> notify_service_manager(ServiceNotifySettings settings, std::shared_ptr<ServiceHealth> health,
                                       RuntimeState state) {
    const auto interval = settings.watchdog ? steady_clock::duration(*settings.watchdog / 3)
                                            : steady_clock::duration(STATUS_INTERVAL);
    if (settings.watchdog)
        KLOG_INFO(service_log, "telling systemd the daemon is alive every {} ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(interval).count());
    bool stalled_before[std::size(WATCHED)] = {};
    std::string message = "READY=1\n";
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto now = steady_clock::now();
        bool alive = true;
        for (std::size_t i = 0; i < std::size(WATCHED); ++i) {
            const auto busy = ((*health).*WATCHED[i].progress).busy_for(now);
            const bool stalled = busy >= settings.stall_limit;
            if (stalled && !stalled_before[i])
                KLOG_WARN(service_log,
                          "the {} task has been busy for {} s; no longer telling systemd the daemon is alive",
                          WATCHED[i].name, std::chrono::duration_cast<std::chrono::seconds>(busy).count());
            if (!stalled && stalled_before[i]) KLOG_INFO(service_log, "the {} task works again", WATCHED[i].name);
            stalled_before[i] = stalled;
            alive = alive && !stalled;
        }
        if (settings.watchdog && alive) message += "WATCHDOG=1\n";
        const std::string_view setup_status =
            health->boot_partition_unmounted ? SETUP_SCREEN_UNMOUNTED_STATUS : SETUP_SCREEN_STATUS;
        message += "STATUS=" + (health->setup_screen ? std::string(setup_status)
                                                    : status_line(state.snapshot(), health->last_poll(), now));
        if (!settings.socket.send(message))
            KLOG_DEBUG(service_log, "failed to notify systemd: {}", std::strerror(errno));
        message.clear();
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace ruzurizura
