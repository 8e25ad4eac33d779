// The browser's debugging port (9222) is one per machine. ctest's
// RESOURCE_LOCK keeps the tests of one run that use it apart; this lock
// keeps them apart from everything else on the machine that uses it: the
// tests of another run or checkout, and scripts/test-package, which holds
// the same lock while the package (its daemon, its browser policies) is
// installed. A test that takes it waits for its turn instead of failing on
// a port that someone else's browser holds.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kiosk_test {

inline constexpr const char* BROWSER_PORT_LOCK = "/tmp/kiosk-firefox.lock";

class BrowserPortLock {
public:
    // Waits for the lock, unless a parent process already holds it for us
    // (KIOSK_FIREFOX_LOCK_HELD, as scripts/test-package sets it).
    BrowserPortLock() {
        const char* held = std::getenv("KIOSK_FIREFOX_LOCK_HELD");
        if (held && *held) return;
        fd_ = ::open(BROWSER_PORT_LOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~BrowserPortLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    BrowserPortLock(const BrowserPortLock&) = delete;
    BrowserPortLock& operator=(const BrowserPortLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace kiosk_test
