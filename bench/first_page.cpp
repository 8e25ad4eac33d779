// Time from start to the first page's load report: the daemon (its browser
// opened through a loopback management server that assigns the page) beside
// `firefox --kiosk URL` alone, both under the same headless cage run as the
// kiosk user, each run with a fresh (cold) profile.
//
// With --recovery, on the last run: first the CPU time that the daemon and
// the browser (cage and every process under it) take over a minute of idle
// after the page is shown, beside the same minute of `firefox --kiosk URL`
// alone; then, with the daemon's own watchdog settings, RECOVERY_SAMPLES
// samples each of the time until the page is shown again (a fresh load
// report) after its tab's content processes are killed (a crashed tab),
// after its script starts an endless loop (a hung page), and after the
// browser's main process is stopped (SIGSTOP, a hung browser).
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

// Once loaded, the page asks /mode whether to hang: "loop" has it report
// "looping" and run a script that never yields.
const char* const PAGE = R"(<!doctype html><html><head><title>first</title></head><body><p>first page</p>
<script>window.addEventListener("load", function () {
  fetch("/report", {method: "POST", body: "load"})
    .then(function () { return fetch("/mode"); })
    .then(function (r) { return r.text(); })
    .then(function (mode) {
      if (mode !== "loop") return;
      fetch("/report", {method: "POST", body: "looping"}).then(function () { for (;;) {} });
    });
});</script>
</body></html>)";

constexpr int RECOVERY_SAMPLES = 5;
// Between two samples: longer than the daemon takes to check a page it
// showed again (2 s), so that each sample is a recovery of its own rather
// than the page lost again and again.
constexpr auto SAMPLE_PAUSE = 5s;
constexpr auto IDLE_WINDOW = 60s;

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

std::vector<std::string> stat_fields(pid_t pid) {
    // "pid (name) state ...": the name ends at the last ')'.
    const std::string text = read_all("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    std::vector<std::string> out;
    if (close == std::string::npos) return out;
    std::istringstream in(text.substr(close + 1));
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// utime + stime of one process, in clock ticks.
unsigned long long cpu_ticks(pid_t pid) {
    const auto f = stat_fields(pid);
    return f.size() > 12 ? std::stoull(f[11]) + std::stoull(f[12]) : 0;
}

// utime + stime of `cage`'s process group and every descendant.
unsigned long long tree_ticks(pid_t cage) {
    std::vector<std::pair<pid_t, std::vector<std::string>>> all;
    for (const auto& proc : fs::directory_iterator("/proc")) {
        const auto name = proc.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        auto f = stat_fields(pid);
        if (f.size() > 12) all.emplace_back(pid, std::move(f));
    }
    const auto parent_of = [&all](pid_t pid) -> std::pair<pid_t, pid_t> {
        for (const auto& [p, f] : all)
            if (p == pid) return {std::stoi(f[1]), std::stoi(f[2])};
        return {0, 0};
    };
    unsigned long long sum = 0;
    for (const auto& [pid, f] : all) {
        bool member = false;
        for (pid_t at = pid, depth = 0; at > 1 && depth < 64 && !member; ++depth) {
            const auto [parent, group] = parent_of(at);
            member = at == cage || group == cage;
            at = parent;
        }
        if (member) sum += std::stoull(f[11]) + std::stoull(f[12]);
    }
    return sum;
}

// Share of one core, in percent, that `ticks` over IDLE_WINDOW is.
double core_percent(unsigned long long ticks) {
    return 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
           std::chrono::duration<double>(IDLE_WINDOW).count();
}

std::string samples_text(const std::vector<double>& v) {
    std::string out;
    for (double ms : v) out += (out.empty() ? "" : ", ") + std::to_string(static_cast<long>(ms + 0.5));
    if (v.empty()) return "none";
    return out + " ms; worst " + std::to_string(static_cast<long>(*std::max_element(v.begin(), v.end()) + 0.5)) + " ms";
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
    std::vector<double> crash_ms, loop_ms, hang_ms;
    // Idle CPU over IDLE_WINDOW, in clock ticks: the browser alone, the
    // browser under the daemon, the daemon.
    std::optional<unsigned long long> alone_idle, browser_idle, daemon_idle;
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
    pages.set_page("/mode", "calm");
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
            if (shown && recovery && run == runs) {
                // The page loaded; a second for what follows its load.
                std::this_thread::sleep_for(1s);
                const auto cages = folder.cages();
                const pid_t cage = through_daemon ? (cages.empty() ? -1 : cages.back()) : pid;
                const auto browser_before = tree_ticks(cage);
                const auto daemon_before = cpu_ticks(pid);
                std::this_thread::sleep_for(IDLE_WINDOW);
                const auto browser_used = tree_ticks(cage) - browser_before;
                if (through_daemon) {
                    browser_idle = browser_used;
                    daemon_idle = cpu_ticks(pid) - daemon_before;
                } else {
                    alone_idle = browser_used;
                }
                std::printf("idle %lld s, %s: %llu ticks\n", static_cast<long long>(IDLE_WINDOW.count()),
                            through_daemon ? "browser under the daemon" : "firefox alone", browser_used);
                if (through_daemon)
                    std::printf("idle %lld s, daemon: %llu ticks\n", static_cast<long long>(IDLE_WINDOW.count()),
                                *daemon_idle);
            }
            if (shown && through_daemon && recovery && run == runs) {
                std::size_t seen = loads + 1;
                bool lost = false;
                for (int i = 0; i < RECOVERY_SAMPLES && !lost; ++i) {
                    std::this_thread::sleep_for(SAMPLE_PAUSE);
                    const auto crashed = Clock::now();
                    for (pid_t tab : tab_processes(browser_main(folder))) kill(tab, SIGKILL);
                    const auto again = pages.wait_for("load", ++seen, 120s);
                    if (!again) lost = true;
                    else crash_ms.push_back(std::chrono::duration<double, std::milli>(*again - crashed).count());
                    if (again) std::printf("crashed tab, sample %d: %.0f ms\n", i + 1, crash_ms.back());
                }
                for (int i = 0; i < RECOVERY_SAMPLES && !lost; ++i) {
                    std::this_thread::sleep_for(SAMPLE_PAUSE);
                    pages.set_page("/mode", "loop");
                    // Shown again by hand: a fresh load asks /mode.
                    for (pid_t tab : tab_processes(browser_main(folder))) kill(tab, SIGKILL);
                    const auto looping = pages.wait_for("looping", static_cast<std::size_t>(i) + 1, 120s);
                    pages.set_page("/mode", "calm");
                    // The load that started the loop, then the one after it.
                    const auto again = looping ? pages.wait_for("load", seen += 2, 120s) : std::nullopt;
                    if (!again) lost = true;
                    else loop_ms.push_back(std::chrono::duration<double, std::milli>(*again - *looping).count());
                    if (again) std::printf("looping script, sample %d: %.0f ms\n", i + 1, loop_ms.back());
                }
                for (int i = 0; i < RECOVERY_SAMPLES && !lost; ++i) {
                    std::this_thread::sleep_for(SAMPLE_PAUSE);
                    const pid_t hung_main = browser_main(folder);
                    const auto hung = Clock::now();
                    kill(hung_main, SIGSTOP);
                    const auto relaunched = pages.wait_for("load", ++seen, 180s);
                    kill(hung_main, SIGCONT);
                    kill(hung_main, SIGKILL);
                    if (!relaunched) lost = true;
                    else hang_ms.push_back(std::chrono::duration<double, std::milli>(*relaunched - hung).count());
                    if (relaunched) std::printf("stopped browser, sample %d: %.0f ms\n", i + 1, hang_ms.back());
                }
                if (lost) std::fprintf(stderr, "first_page: a recovery sample saw no load report in time\n");
                // What the daemon said of each recovery.
                std::istringstream said(read_all(log));
                for (std::string line; std::getline(said, line);)
                    if (line.find("watchdog") != std::string::npos && line.find("WARN") != std::string::npos)
                        std::printf("daemon: %s\n", line.c_str());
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
        if (alone_idle && browser_idle && daemon_idle)
            std::printf("idle %lld s after the page: firefox alone %.3f %% of a core; under the daemon: browser "
                        "%.3f %%, daemon %.3f %%\n",
                        static_cast<long long>(IDLE_WINDOW.count()), core_percent(*alone_idle),
                        core_percent(*browser_idle), core_percent(*daemon_idle));
        std::printf("crashed tab -> page shown again: %s\n", samples_text(crash_ms).c_str());
        std::printf("looping script -> page shown again: %s\n", samples_text(loop_ms).c_str());
        std::printf("stopped browser -> page shown again: %s\n", samples_text(hang_ms).c_str());
    }
    std::printf("machine-readable: alone_ms=%.0f daemon_ms=%.0f difference_ms=%.0f\n", median(alone), median(kiosk),
                median(kiosk) - median(alone));
    return 0;
}
