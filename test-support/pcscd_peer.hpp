// A private pcscd with virtual contactless readers (the vpcd driver of
// vsmartcard), and virtual cards to put on them.
//
// pcscd listens on the socket that this process hands it (socket
// activation), and the PC/SC client of this process is pointed at that
// socket, so a test never talks to, or disturbs, a system pcscd's readers.
// The vpcd driver listens on a TCP port per reader slot; a card is a TCP
// client of that port that answers the driver's frames (two-byte big-endian
// length, then the bytes: one byte is a control, more bytes an APDU), and
// closing the connection takes the card away.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "wait_until.hpp"

namespace kiosk_test {

namespace fs = std::filesystem;

inline const char* const PCSCD_PROGRAM_DIRS[] = {"/usr/sbin", "/sbin", "/usr/bin", "/usr/local/sbin"};
inline const char* const VPCD_DRIVER_PATHS[] = {
    "/usr/lib/pcsc/drivers/serial/libifdvpcd.so",
    "/usr/lib/x86_64-linux-gnu/pcsc/drivers/serial/libifdvpcd.so",
    "/usr/lib/aarch64-linux-gnu/pcsc/drivers/serial/libifdvpcd.so",
    "/usr/local/lib/pcsc/drivers/serial/libifdvpcd.so",
};

// Throws when pcscd or the vpcd driver is not installed: tests that need
// them must fail, not pass quietly.
inline fs::path find_pcscd() {
    for (auto dir : PCSCD_PROGRAM_DIRS)
        if (fs::exists(fs::path(dir) / "pcscd")) return fs::path(dir) / "pcscd";
    throw std::runtime_error("pcscd is not installed (Debian package pcscd)");
}

inline fs::path find_vpcd_driver() {
    for (auto path : VPCD_DRIVER_PATHS)
        if (fs::exists(path)) return path;
    throw std::runtime_error("the vpcd driver is not installed (Debian package vsmartcard-vpcd)");
}

// The directory of this process's private pcscd socket. The PC/SC client
// reads PCSCLITE_CSOCK_NAME once, at its first call, so this must run
// before anything in the process talks to PC/SC.
inline fs::path private_pcscd_dir() {
    static const fs::path dir = [] {
        auto path = fs::temp_directory_path() / ("kiosk-pcscd-" + std::to_string(::getpid()));
        fs::create_directories(path);
        ::setenv("PCSCLITE_CSOCK_NAME", (path / "pcscd.comm").c_str(), 1);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(fs::temp_directory_path() / ("kiosk-pcscd-" + std::to_string(::getpid())), ignored);
        });
        return path;
    }();
    return dir;
}

// Two free TCP ports in a row (vpcd listens on one per reader slot, on
// every interface).
inline std::uint16_t free_port_pair() {
    auto can_bind = [](std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    };
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        auto port = ntohs(addr.sin_port);
        if (port < 65535 && can_bind(port) && can_bind(port + 1)) return port;
    }
    throw std::runtime_error("no two free TCP ports in a row");
}

// A pcscd of its own with one virtual reader per entry.
class Pcscd {
public:
    struct Reader {
        std::string friendly_name;
        std::uint16_t port;  // the card of slot 00 00 connects here
    };

    explicit Pcscd(std::vector<Reader> readers, bool start_now = true)
        : program_(find_pcscd()), dir_(private_pcscd_dir()) {
        auto driver = find_vpcd_driver();
        conf_dir_ = dir_ / "reader.conf.d";
        fs::remove_all(conf_dir_);
        fs::create_directories(conf_dir_);
        for (std::size_t i = 0; i < readers.size(); ++i) {
            std::ofstream conf(conf_dir_ / ("vpcd" + std::to_string(i)));
            char port[16];
            std::snprintf(port, sizeof port, "0x%04X", readers[i].port);
            conf << "FRIENDLYNAME \"" << readers[i].friendly_name << "\"\n"
                 << "DEVICENAME /dev/null:" << port << "\n"
                 << "LIBPATH " << driver.string() << "\n"
                 << "CHANNELID " << port << "\n";
        }
        if (start_now) start();
    }
    ~Pcscd() { stop(); }
    Pcscd(const Pcscd&) = delete;
    Pcscd& operator=(const Pcscd&) = delete;

    fs::path socket_path() const { return dir_ / "pcscd.comm"; }
    fs::path log_path() const { return dir_ / "pcscd.log"; }

    // Starts pcscd on a fresh listening socket. Clients may connect at once:
    // the kernel queues them until pcscd has read its readers and accepts.
    void start() {
        if (pid_ > 0) return;
        auto socket_file = socket_path();
        fs::remove(socket_file);
        int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_file.c_str(), sizeof addr.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0)
            throw std::runtime_error("cannot listen on " + socket_file.string() + ": " + std::strerror(errno));
        ::chmod(socket_file.c_str(), 0666);
        int log_fd = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

        // Everything the child needs is prepared here: after fork it may only
        // make async-signal-safe calls.
        std::string program = program_.string();
        std::string conf = conf_dir_.string();
        std::vector<std::string> args{program, "--foreground", "--config", conf};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "LISTEN_", 7) != 0) env_strings.emplace_back(*e);
        env_strings.emplace_back("LISTEN_FDS=1");
        env_strings.emplace_back("LISTEN_PID=" + std::string(20, '\0'));
        std::vector<char*> envp;
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* pid_digits = env_strings.back().data() + std::strlen("LISTEN_PID=");

        pid_t pid = ::fork();
        if (pid == 0) {
            write_decimal(pid_digits, ::getpid());
            if (log_fd >= 0) {
                ::dup2(log_fd, 1);
                ::dup2(log_fd, 2);
            }
            int fd = listener == 3 ? ::dup(listener) : listener;
            ::dup2(fd, 3);  // leaves fd 3 open across exec
            // Nothing else of the test's: a listener it closes must not
            // stay open in pcscd.
            ::close_range(4, ~0U, 0);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(listener);
        if (log_fd >= 0) ::close(log_fd);
        if (pid < 0) throw std::runtime_error("fork failed");
        pid_ = pid;
    }

    // Ends pcscd and removes its socket, so that clients see no service.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (wait_for_exit(pid_, status, std::chrono::seconds(5))) pid_ = 0;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = 0;
        }
        std::error_code ignored;
        fs::remove(socket_path(), ignored);
    }

    bool running() const { return pid_ > 0; }

private:
    static void write_decimal(char* out, long value) {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0);
        while (n > 0) *out++ = digits[--n];
        *out = '\0';
    }

    fs::path program_;
    fs::path dir_;
    fs::path conf_dir_;
    pid_t pid_ = 0;
};

// A card on a virtual reader: answers the driver's frames until removed.
class VirtualCard {
public:
    using Responder = std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& apdu)>;

    // An ATR of a contactless storage card as PC/SC readers report it.
    static std::vector<std::uint8_t> contactless_atr() {
        return {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06,
                0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};
    }

    // A card that answers every APDU with `answer`.
    static Responder answering(std::vector<std::uint8_t> answer) {
        return [answer](const std::vector<std::uint8_t>&) { return answer; };
    }

    // Puts the card on the reader slot listening at `port`, retrying while
    // pcscd is still starting.
    VirtualCard(std::uint16_t port, Responder responder) : responder_(std::move(responder)) {
        const bool connected = wait_until(
            [&] {
                fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_port = htons(port);
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
                ::close(fd_);
                fd_ = -1;
                return false;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(20));
        if (!connected)
            throw std::runtime_error("the virtual reader on port " + std::to_string(port) + " never listened");
        thread_ = std::thread([this] { serve(); });
    }
    ~VirtualCard() { remove(); }
    VirtualCard(const VirtualCard&) = delete;
    VirtualCard& operator=(const VirtualCard&) = delete;

    // Takes the card away: the driver sees the connection close.
    void remove() {
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
        fd_ = -1;
    }

    std::vector<std::vector<std::uint8_t>> apdus() {
        std::lock_guard lock(mutex_);
        return apdus_;
    }

private:
    bool read_exact(std::uint8_t* out, std::size_t n) {
        while (n > 0) {
            ssize_t got = ::recv(fd_, out, n, 0);
            if (got <= 0) return false;
            out += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    bool send_frame(const std::vector<std::uint8_t>& data) {
        std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(data.size() >> 8),
                                        static_cast<std::uint8_t>(data.size() & 0xFF)};
        frame.insert(frame.end(), data.begin(), data.end());
        return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }

    void serve() {
        constexpr std::uint8_t ATR_REQUEST = 4;  // 0 power off, 1 on, 2 reset: no answer
        for (;;) {
            std::uint8_t head[2];
            if (!read_exact(head, 2)) return;
            std::vector<std::uint8_t> body((head[0] << 8) | head[1]);
            if (!read_exact(body.data(), body.size())) return;
            if (body.size() == 1) {
                if (body[0] == ATR_REQUEST && !send_frame(contactless_atr())) return;
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                apdus_.push_back(body);
            }
            if (!send_frame(responder_(body))) return;
        }
    }

    Responder responder_;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> apdus_;
};

}  // namespace kiosk_test
