// The peers that the benches stand in for on the loopback: a listener that
// serves each connection on a thread of its own (the management servers).
// The browser's side is the tests' scripted browser (scripted_browser.hpp).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>

namespace kiosk_bench {

// A listener on 127.0.0.1:`port` (any free one when 0) that serves each
// connection on a thread of its own.
class LoopbackServer {
public:
    explicit LoopbackServer(std::uint16_t port = 0) : acceptor_(io_) {
        acceptor_.open(boost::asio::ip::tcp::v4());
        acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), port});
        acceptor_.listen();
    }
    virtual ~LoopbackServer() {
        // A blocking accept wakes on shutdown, not on close.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

protected:
    // Called by the derived class once it is complete.
    void start() {
        thread_ = std::thread([this] {
            for (;;) {
                boost::asio::ip::tcp::socket socket(io_);
                boost::beast::error_code ec;
                acceptor_.accept(socket, ec);
                if (ec) return;
                std::thread([this, s = std::move(socket)]() mutable { serve(std::move(s)); }).detach();
            }
        });
    }
    virtual void serve(boost::asio::ip::tcp::socket socket) = 0;

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

}  // namespace kiosk_bench
