#include "device/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

extern char** environ;

namespace ruzurizura {
namespace {

namespace asio = boost::asio;

#ifndef P_PIDFD
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

Error os_error(int code) { return Error(std::error_code(code, std::system_category()).message()); }

// waitid reports the end as a siginfo record, which maps back onto a wait
// status.
int wait_status_of(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED: return W_EXITCODE(info.si_status, 0);
        case CLD_DUMPED: return info.si_status | WCOREFLAG;
        default: return info.si_status;  // CLD_KILLED
    }
}

// The daemon's environment with `extra` put in place of entries of the
// same names.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        bool replaced = false;
        for (const auto& e : extra) replaced = replaced || name_of(e) == name_of(text);
        if (!replaced) env.emplace_back(text);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Owns posix_spawn's attributes and file actions for one spawn call.
struct SpawnSettings {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSettings() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
};

}  // namespace

std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        const char* abbrev = sigabbrev_np(sig);
        std::string text = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
        if (WCOREDUMP(wait_status)) text += " (core dumped)";
        return text;
    }
    return fmt::format("unrecognised wait status: {}", wait_status);
}

bool ExitStatus::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string ExitStatus::text() const { return exit_status_text(wait_status); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (pidfd_ >= 0) ::close(pidfd_);
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    // Only our reference goes; the process keeps running.
    if (pidfd_ >= 0) ::close(pidfd_);
}

Awaitable<Result<ExitStatus>> ChildProcess::wait() {
    if (pidfd_ < 0) {
        // No process descriptor (a kernel without pidfd): wait on the pool
        // for blocking work instead.
        const pid_t pid = pid_;
        auto outcome = co_await kiosk_runtime::spawn_blocking([pid]() -> Result<ExitStatus> {
                           int status = 0;
                           while (::waitpid(pid, &status, 0) != pid)
                               if (errno != EINTR) return os_error(errno);
                           return ExitStatus{status};
                       }).join();
        if (!outcome.joined()) co_return Error(outcome.join_error().description());
        co_return std::move(outcome.value());
    }

    // The descriptor becomes readable once the process has ended. Readiness
    // is only a hint (the reactor may report a descriptor number that was
    // closed and reused), so the process is asked without blocking and the
    // wait resumes until it really has ended. The reactor gets its own copy
    // of the descriptor, which it closes when the wait is over.
    const int watched = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
    if (watched < 0) co_return os_error(errno);
    asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, watched);
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0) {
            if (info.si_pid != 0) co_return ExitStatus{wait_status_of(info)};
        } else if (errno != EAGAIN && errno != EINTR) {
            co_return os_error(errno);
        }
        auto [ec] = co_await readable.async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Error(ec.message());
    }
}

Result<ChildProcess> spawn_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    std::vector<std::string> args = argv;
    auto env = child_environment(options.environment);
    auto arg_pointers = pointers(args);
    auto env_pointers = pointers(env);

    SpawnSettings settings;
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&settings.attr, &none);
    posix_spawnattr_setsigdefault(&settings.attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_process_group) {
        posix_spawnattr_setpgroup(&settings.attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&settings.attr, flags);
    // Only standard input, output and error: a child that kept the daemon's
    // sockets (a browser connection, a management connection) would hold
    // them open for its whole life.
    if (int rc = posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0); rc != 0)
        return os_error(rc);
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1); rc != 0)
        return os_error(rc);

    pid_t pid = -1;
    if (int rc = ::posix_spawnp(&pid, args.front().c_str(), &settings.actions, &settings.attr, arg_pointers.data(),
                                env_pointers.data());
        rc != 0)
        return os_error(rc);

    // The process stays a zombie until it is waited for, so the descriptor
    // always refers to this child.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return ChildProcess(pid, pidfd);
}

}  // namespace ruzurizura
