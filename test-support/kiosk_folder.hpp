// A folder of its own from which a whole-system test or bench runs the real
// daemon, as root, with real cage and Firefox ESR. cage refuses to run as
// root: the first `cage` on the daemon's PATH runs the real one as the kiosk
// user, headless, with a fresh home and a private X11 socket folder. The
// first `firefox` gives every start a cold profile whose prefs keep it off
// the network apart from loopback.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "child_run.hpp"
#include "wait_until.hpp"
#include "x11_sockets.hpp"

namespace kiosk_test {

inline constexpr const char* KIOSK_USER = "ruzurizura-dev";
inline constexpr unsigned short DEBUGGING_PORT = 9222;

class KioskFolder {
public:
    KioskFolder() = default;
    KioskFolder(const KioskFolder&) = delete;
    KioskFolder& operator=(const KioskFolder&) = delete;
    ~KioskFolder() { remove(); }

    // Makes /tmp/`prefix`-XXXXXX with the two stand-ins. Empty when done,
    // else what is missing on this machine.
    std::string make(const std::string& prefix, const std::filesystem::path& offline_prefs) {
        namespace fs = std::filesystem;
        const std::string cage = find_program("cage");
        std::string firefox = find_program("firefox-esr");
        if (firefox.empty()) firefox = find_program("firefox");
        if (cage.empty()) return "cage is not installed (scripts/install-deps)";
        if (firefox.empty()) return "firefox-esr is not installed (scripts/install-deps)";
        const passwd* user = getpwnam(KIOSK_USER);
        if (!user) return std::string("the user ") + KIOSK_USER + " does not exist (scripts/install-deps)";
        if (port_accepts(DEBUGGING_PORT)) return "something already listens on the browser's debugging port 9222";

        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        if (!mkdtemp(tmpl.data())) return "cannot make a folder under /tmp";
        work_ = tmpl;
        fs::permissions(work_, fs::perms(0755));
        for (const char* sub : {"bin", "home", "xdg", "run", "state"}) fs::create_directories(work_ / sub);
        for (const char* sub : {"home", "xdg"})
            if (chown((work_ / sub).c_str(), user->pw_uid, user->pw_gid) != 0) return "cannot hand the home to the kiosk user";
        fs::permissions(work_ / "xdg", fs::perms(0700));

        write_script(bin() / "cage", std::string("#!/bin/sh\nexec ") + PRIVATE_X11_PREFIX + " setpriv --reuid=" +
                                         KIOSK_USER + " --regid=" + KIOSK_USER + " --init-groups -- env HOME=" +
                                         home().string() + " XDG_RUNTIME_DIR=" + (work_ / "xdg").string() +
                                         " WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 " +
                                         cage + " \"$@\"\n");
        fs::copy_file(offline_prefs, work_ / "user.js");
        write_script(bin() / "firefox", "#!/bin/sh\nprofile=$(mktemp -d " + home().string() + "/profile.XXXXXX)\n"
                                        "cp " + (work_ / "user.js").string() + " \"$profile/user.js\"\n"
                                        "exec " + firefox + " --profile \"$profile\" \"$@\"\n");
        return "";
    }

    void remove() {
        std::error_code ignored;
        if (!work_.empty()) std::filesystem::remove_all(work_, ignored);
        work_.clear();
    }

    const std::filesystem::path& path() const { return work_; }
    std::filesystem::path bin() const { return work_ / "bin"; }
    std::filesystem::path home() const { return work_ / "home"; }
    // Where the daemon's output goes; every daemon of one test writes to it.
    std::filesystem::path log() const { return work_ / "daemon.log"; }

    // The daemon's environment: this folder's programs first, its runtime
    // and state folders (so no saved page lands in the machine's own), and
    // `server_url` and `device`.
    std::vector<std::string> daemon_env(const std::string& server_url, const std::string& device) const {
        return {"PATH=" + bin().string() + ":/usr/bin:/bin",
                "HOME=" + home().string(),
                "KIOSK_SERVER_URL=" + server_url,
                "DEVICE_ID=" + device,
                "RUNTIME_DIRECTORY=" + (work_ / "run").string(),
                "STATE_DIRECTORY=" + (work_ / "state").string(),
                "NO_COLOR=1"};
    }

    // Every cage the daemons of this folder launched, oldest first: each
    // leads the process group of one browser.
    std::vector<pid_t> cages() const {
        std::vector<pid_t> out;
        std::istringstream text(read_all(log()));
        const std::string marker = "Firefox launched with PID: ";
        for (std::string line; std::getline(text, line);)
            if (auto at = line.find(marker); at != std::string::npos) out.push_back(std::stoi(line.substr(at + marker.size())));
        return out;
    }

    // Ends the process group `leader` (a daemon, or a cage started without
    // one) and every browser the log names, until none of them is left and
    // the debugging port is free; false when something survived 10 s.
    bool end_all(pid_t leader, bool reaped) const {
        using namespace std::chrono_literals;
        if (leader > 0) {
            kill(-leader, SIGKILL);
            if (!reaped) waitpid(leader, nullptr, 0);
        }
        const auto groups = cages();
        return wait_until(
            [&] {
                bool alive = port_accepts(DEBUGGING_PORT);
                for (pid_t g : groups)
                    if (kill(-g, SIGKILL) == 0) alive = true;
                if (leader > 0 && kill(-leader, 0) == 0) alive = true;
                return !alive;
            },
            10s, 50ms);
    }

private:
    std::filesystem::path work_;
};

}  // namespace kiosk_test
