// Time from start to the first page's load report: the daemon (its browser
// opened through a loopback management server that assigns the page) beside
// `firefox --kiosk URL` alone, both under the same headless cage run as the
// kiosk user, each run with a fresh (cold) profile.
//
// With --recovery, after the daemon's first page of the last run: the time
// until the page is shown again after its tab's content processes are
// killed, and after the browser's main process is stopped (SIGSTOP), with the
// daemon's own watchdog settings.
//
//   first_page DAEMON [RUNS] [--recovery]   as root; needs cage, firefox-esr
//                                 and the user ruzurizura-dev (scripts/install-deps)
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "child_run.hpp"
#include "kiosk_folder.hpp"
#include "page_server.hpp"
#include "server.hpp"
#include "x11_sockets.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using kiosk_test::KIOSK_USER;
using kiosk_test::port_accepts;
using kiosk_test::read_all;

const char* const PAGE = R"(<!doctype html><html><head><title>first</title></head><body><p>first page</p>
<script>window.addEventListener("load", function () { fetch("/report", {method: "POST", body: "load"}); });</script>
</body></html>)";

std::vector<std::string> words_of(const fs::path& cmdline_file) {
    // A process the fork server started writes its command line over its
    // first argument, separated by spaces.
    std::string text = read_all(cmdline_file);
    std::replace(text.begin(), text.end(), '\0', ' ');
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The Firefox main process under the latest cage the daemon log names.
pid_t browser_main(const kiosk_test::KioskFolder& folder) {
    const auto cages = folder.cages();
    const pid_t cage = cages.empty() ? -1 : cages.back();
    std::istringstream children(read_all("/proc/" + std::to_string(cage) + "/task/" + std::to_string(cage) + "/children"));
    for (pid_t child; children >> child;)
        if (read_all("/proc/" + std::to_string(child) + "/comm").rfind("firefox", 0) == 0) return child;
    return -1;
}

// The content processes that render tabs for the browser `main`.
std::vector<pid_t> tab_processes(pid_t main) {
    std::vector<pid_t> out;
    for (const auto& proc : fs::directory_iterator("/proc")) {
        const auto name = proc.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto w = words_of(proc.path() / "cmdline");
        const auto has = [&w](const std::string& s) { return std::find(w.begin(), w.end(), s) != w.end(); };
        const auto parent = std::find(w.begin(), w.end(), "-parentPid");
        if (has("-contentproc") && has("tab") && parent != w.end() && parent + 1 != w.end() &&
            *(parent + 1) == std::to_string(main))
            out.push_back(std::stoi(name));
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: first_page DAEMON [RUNS]\n");
        return 2;
    }
    const fs::path daemon = fs::absolute(argv[1]);
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const bool recovery = argc > 3 && std::string(argv[3]) == "--recovery";
    std::optional<double> crash_ms, hang_ms;
    const passwd* user = getpwnam(KIOSK_USER);
    if (!user || geteuid() != 0 || port_accepts(9222)) {
        std::fprintf(stderr, "first_page: run as root, with the user %s and port 9222 free\n", KIOSK_USER);
        return 2;
    }
    kiosk_test::X11SocketsGuard x11_sockets;
    kiosk_test::KioskFolder folder;
    if (const std::string missing = folder.make("kiosk-first-page", KIOSK_SOURCE_DIR "/scripts/firefox-offline-prefs.js");
        !missing.empty()) {
        std::fprintf(stderr, "first_page: %s\n", missing.c_str());
        return 2;
    }
    const fs::path work = folder.path(), bin = folder.bin();

    kiosk_test::PageServer pages;
    pages.set_page("/first", PAGE);
    const std::string url = pages.url("/first");
    boost::asio::io_context io{1};
    dev_server::Server server(io, {boost::asio::ip::make_address("127.0.0.1"), 0}, url);
    server.start();
    std::thread server_thread([&io] { io.run(); });

    const std::vector<std::string> env = {"PATH=" + bin.string() + ":/usr/bin:/bin", "HOME=" + folder.home().string()};
    std::vector<double> alone, kiosk;
    std::size_t loads = 0;
    bool failed = false;
    for (int run = 1; run <= runs && !failed; ++run) {
        for (const bool through_daemon : {false, true}) {
            // Each run's log alone names the browsers to end after it.
            const fs::path log = through_daemon ? folder.log() : work / "alone.log";
            fs::remove(folder.log());
            fs::remove(log);
            const std::vector<std::string> daemon_env = folder.daemon_env(server.base_url(), "bench-kiosk");
            const auto started = Clock::now();
            const pid_t pid = through_daemon
                                  ? kiosk_test::spawn_logged({daemon.string()}, daemon_env, log)
                                  : kiosk_test::spawn_logged({(bin / "cage").string(), "--", "firefox", "--kiosk", url}, env, log);
            const auto shown = pid > 0 ? pages.wait_for("load", loads + 1, 120s) : std::nullopt;
            if (shown && through_daemon && recovery && run == runs) {
                std::this_thread::sleep_for(1s);
                const pid_t main = browser_main(folder);
                const auto crashed = Clock::now();
                for (pid_t tab : tab_processes(main)) kill(tab, SIGKILL);
                if (auto again = pages.wait_for("load", loads + 2, 120s)) {
                    crash_ms = std::chrono::duration<double, std::milli>(*again - crashed).count();
                    std::this_thread::sleep_for(1s);
                    const pid_t hung_main = browser_main(folder);
                    const auto hung = Clock::now();
                    kill(hung_main, SIGSTOP);
                    if (auto relaunched = pages.wait_for("load", loads + 3, 180s))
                        hang_ms = std::chrono::duration<double, std::milli>(*relaunched - hung).count();
                    kill(hung_main, SIGCONT);
                    kill(hung_main, SIGKILL);
                }
            }
            if (!folder.end_all(pid, false)) std::fprintf(stderr, "first_page: cage or Firefox survived\n");
            if (!shown) {
                std::fprintf(stderr, "first_page: no load report (%s, run %d):\n%s\n",
                             through_daemon ? "daemon" : "firefox alone", run, read_all(log).c_str());
                failed = true;
                break;
            }
            loads = pages.count("load");
            const double ms = std::chrono::duration<double, std::milli>(*shown - started).count();
            (through_daemon ? kiosk : alone).push_back(ms);
            std::printf("run %d, %-14s start -> page load report: %7.0f ms\n", run,
                        through_daemon ? "daemon" : "firefox alone", ms);
        }
    }
    io.stop();
    server_thread.join();
    if (failed || alone.empty() || kiosk.empty()) return 1;
    std::printf("median over %zu runs: firefox alone %.0f ms, daemon %.0f ms, difference %.0f ms\n", kiosk.size(),
                median(alone), median(kiosk), median(kiosk) - median(alone));
    if (recovery) {
        std::printf("crashed tab -> page shown again: %s ms\n", crash_ms ? std::to_string(*crash_ms).c_str() : "none");
        std::printf("stopped browser -> page shown again: %s ms\n", hang_ms ? std::to_string(*hang_ms).c_str() : "none");
    }
    std::printf("machine-readable: alone_ms=%.0f daemon_ms=%.0f difference_ms=%.0f\n", median(alone), median(kiosk),
                median(kiosk) - median(alone));
    return 0;
}
