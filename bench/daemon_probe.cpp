// The daemon binary as an operator runs it, against a loopback management
// server that answers every poll at once and a stand-in browser that only
// sleeps: time from start to the first configuration request, then, idle,
// its threads, resident and written private memory, and its CPU over a
// minute.
//
//   daemon_probe DAEMON [IDLE_SECONDS]
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "proc_figures.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* CONFIG_REPLY =
    R"({"authorized":true,"display_url":"about:blank","command":null,"security_mode":0})";

// Matches the key with its colon, so a longer field name sharing the prefix is passed over. The
// value keeps its leading tab: "Threads:\t7" gives "\t7", which strtol later reads as 7. A process
// that is gone gives an empty string, which becomes 0.
std::string status_field(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":")) return line.substr(key.size() + 1);
    return "";
}

// User and system CPU time of the process so far, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The name in parentheses may itself hold spaces or parentheses, so counting starts after the
    // last ')' and the space behind it, at the state field.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: daemon_probe DAEMON [IDLE_SECONDS]\n");
        return 2;
    }
    const std::string daemon = fs::absolute(argv[1]);
    const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 60;

    // The stand-in browser: cage that sleeps and says where it is.
    const fs::path dir = fs::temp_directory_path() / ("daemon-probe-" + std::to_string(::getpid()));
    // Holds the script, its pid file and the daemon's runtime and state directories, so one
    // remove_all clears the run.
    fs::create_directories(dir);
    const fs::path cage_pid = dir / "cage.pid";
    {
        std::ofstream cage(dir / "cage");
        // exec keeps the shell's pid, so the number written beforehand is also that of the sleep
        // to be killed at the end.
        cage << "#!/bin/sh\necho $$ > " << cage_pid.string() << "\nexec sleep 3600\n";
    }
    fs::permissions(dir / "cage", fs::perms::owner_all);

    asio::io_context io;
    // Port 0 lets the kernel pick a free one. The acceptor listens from here on, so a connection
    // made before the server thread runs waits in the backlog.
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();

    std::vector<std::string> env = {"KIOSK_SERVER_URL=http://127.0.0.1:" + std::to_string(port), "DEVICE_ID=probe",
                                    "NO_COLOR=1", "SPDLOG_LEVEL=warn",
                                    "PATH=" + dir.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""),
                                    "RUNTIME_DIRECTORY=" + dir.string(), "STATE_DIRECTORY=" + dir.string()};
    std::vector<char*> envp;
    // These pointers refer into the strings of env, which must stay unchanged until the spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = daemon;
    char* args[] = {program.data(), nullptr};

    const auto started = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, daemon.c_str(), nullptr, nullptr, args, envp.data()) != 0) {
        std::perror("posix_spawn");
        return 1;
    }

    // Serve polls on a thread of its own; note the first one's arrival.
    std::atomic<Clock::rep> first_request{0};  // ticks since the clock's epoch; 0 until the first poll
    std::thread server([&] {
        for (;;) {
            tcp::socket socket(io);
            beast::error_code ec;
            acceptor.accept(socket, ec);
            if (ec) return;
            // Each connection gets its own thread, so one that is kept alive does not hold up the
            // next accept.
            std::thread([&first_request, s = std::move(socket)]() mutable {
                beast::flat_buffer buffer;
                for (;;) {
                    http::request<http::string_body> request;
                    beast::error_code ec;
                    http::read(s, buffer, request, ec);
                    if (ec) return;
                    // Reset for every request, because a failed exchange overwrites it with the
                    // stored time; only the first request finds 0 and stores its own.
                    Clock::rep none = 0;
                    first_request.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
                    http::response<http::string_body> response(http::status::ok, 11);
                    response.set(http::field::content_type, "application/json");
                    response.body() = CONFIG_REPLY;
                    response.prepare_payload();
                    http::write(s, response, ec);
                    if (ec) return;
                }
            }).detach();
        }
    });

    // Also the deadline for the first request: with none by then, the start time is reported as
    // -1.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const Clock::time_point first{Clock::duration(first_request.load())};
    const double start_ms =
        first_request.load() == 0 ? -1 : std::chrono::duration<double, std::milli>(first - started).count();
    const std::string threads = status_field(pid, "Threads");
    const long rss = kiosk_bench::rollup_kib(std::to_string(pid), "Rss"), dirty = kiosk_bench::rollup_kib(std::to_string(pid), "Private_Dirty");
    // Taken last before the sleep, so start-up and the first sampling stay out of the idle figure.
    const long ticks_before = cpu_ticks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const long ticks_after = cpu_ticks(pid);
    const std::string threads_after = status_field(pid, "Threads");
    const long rss_after = kiosk_bench::rollup_kib(std::to_string(pid), "Rss"), dirty_after = kiosk_bench::rollup_kib(std::to_string(pid), "Private_Dirty");

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::ifstream pid_file(cage_pid);
    pid_t cage = 0;
    // SIGKILL gives the daemon no chance to end its child, so that is done here. The check for a
    // positive pid matters because kill with 0 would signal the probe's own process group.
    if (pid_file >> cage && cage > 0) ::kill(cage, SIGKILL);
    fs::remove_all(dir);
    // A blocking accept wakes on shutdown, not on close.
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    server.join();

    // With 100 ticks a second, 3 ticks are 30 ms; over 60 s that is 30 / 600 = 0.05 % of a core.
    const double cpu_ms = 1000.0 * static_cast<double>(ticks_after - ticks_before) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("start -> first configuration request: %.1f ms\n", start_ms);
    std::printf("idle after 5 s: threads %ld, resident %ld KiB, written private %ld KiB\n",
                std::strtol(threads.c_str(), nullptr, 10), rss, dirty);
    std::printf("idle after %d s more: threads %ld, resident %ld KiB, written private %ld KiB\n", idle_seconds,
                std::strtol(threads_after.c_str(), nullptr, 10), rss_after, dirty_after);
    std::printf("idle CPU over %d s with no devices: %.0f ms (%.3f %% of a core)\n", idle_seconds, cpu_ms,
                cpu_ms / (10.0 * idle_seconds));
    std::printf("machine-readable: start_ms=%.1f threads=%ld rss_kib=%ld dirty_kib=%ld cpu_ms=%.0f\n", start_ms,
                std::strtol(threads_after.c_str(), nullptr, 10), rss_after, dirty_after, cpu_ms);
    return 0;
}
