// Leaves the X11 socket folder as a test found it. A compositor started by
// a test may start Xwayland, which creates /tmp/.X11-unix (owned by the
// test's kiosk user when it was missing), an X socket and its lock file;
// left behind, they keep the next user's Xwayland from starting.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace kiosk_test {

// A command prefix (for a shell script run as root) that runs the rest of
// the command line in a mount namespace of its own, with an empty private
// /tmp/.X11-unix: Xwayland then neither meets a folder that another user
// left behind (it refuses one not owned by root or itself, and cage ends
// with it) nor leaves its socket in the real one.
inline constexpr const char* PRIVATE_X11_PREFIX =
    "/usr/bin/unshare --mount --propagation private /bin/sh -c "
    "'mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec \"$@\"' sh";

class X11SocketsGuard {
public:
    X11SocketsGuard() : existed_(std::filesystem::exists(SOCKET_DIR)), before_(listing()) {}
    ~X11SocketsGuard() {
        std::error_code ec;
        for (const auto& path : listing())
            if (!before_.contains(path)) std::filesystem::remove(path, ec);
        if (!existed_) std::filesystem::remove(SOCKET_DIR, ec);  // only if empty
    }
    X11SocketsGuard(const X11SocketsGuard&) = delete;
    X11SocketsGuard& operator=(const X11SocketsGuard&) = delete;

private:
    static constexpr const char* SOCKET_DIR = "/tmp/.X11-unix";

    // The sockets and the display lock files ("/tmp/.X0-lock").
    static std::set<std::string> listing() {
        std::set<std::string> out;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(SOCKET_DIR, ec)) out.insert(entry.path());
        for (const auto& entry : std::filesystem::directory_iterator("/tmp", ec)) {
            const auto name = entry.path().filename().string();
            if (name.starts_with(".X") && name.ends_with("-lock")) out.insert(entry.path());
        }
        return out;
    }

    bool existed_;
    std::set<std::string> before_;
};

}  // namespace kiosk_test
