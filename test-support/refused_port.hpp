// A loopback port on which every connection is refused, for a server that is
// down. A port that was merely free a moment ago can be taken by another
// program on a busy machine (an outgoing connection's local port, another
// test's server), and the test then talks to a stranger. This holds the port
// with a socket that is bound and never listens: the kernel then hands the
// port to no one else, and a connection to it is refused.
//
// The socket allows address reuse, so a test can still start its own server
// on the port later (a listener that also allows reuse may bind beside a
// socket that does not listen); the refusals end when that server listens.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kiosk_test {

class RefusedPort {
public:
    RefusedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
        const int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            const int error = errno;
            ::close(fd_);
            throw std::system_error(error, std::generic_category(), "binding a loopback port");
        }
        port_ = ntohs(address.sin_port);
    }
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    ~RefusedPort() { ::close(fd_); }

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT", without a trailing slash.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

}  // namespace kiosk_test
