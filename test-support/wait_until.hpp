// Waiting in a test for what another thread or process brings about: a
// request a server saw, a line a log captured, a file a child wrote. Where
// the thing awaited can signal (a channel, a future, a condition variable),
// wait on that instead; this is for state that can only be looked at.
//
// The limit is a bound on a fault, not a measure of speed: it must hold on
// two busy processors and under user-mode emulation, so it is generous, and
// a test that passes never waits for it to run out.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kiosk_test {

// Long enough for a browser to start under emulation on a loaded machine.
inline constexpr std::chrono::milliseconds WAIT_LIMIT{60'000};

// Looks at `ready` until it holds or `limit` has passed; true if it held.
// The first look is at once, then every `step`: short, since what is looked
// at is cheap (a counter, a list under a lock) and the tests wait on each
// other's events often.
template <class Ready>
[[nodiscard]] bool wait_until(Ready&& ready, std::chrono::milliseconds limit = WAIT_LIMIT,
                std::chrono::milliseconds step = std::chrono::milliseconds{5}) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(step);
    }
}

// Waits at most `limit` for this process's child `pid` to end and reaps
// it: true, with its wait status in `status`, once it has ended. Wakes at
// the exit itself (the child's pidfd), not on a schedule.
[[nodiscard]] inline bool wait_for_exit(pid_t pid, int& status, std::chrono::milliseconds limit = WAIT_LIMIT) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return false;
    pollfd exited{fd, POLLIN, 0};
    const int ready = ::poll(&exited, 1, static_cast<int>(limit.count()));
    ::close(fd);
    return ready == 1 && ::waitpid(pid, &status, 0) == pid;
}

}  // namespace kiosk_test
