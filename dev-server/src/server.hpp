// The development management server's HTTP side: the management API as a
// real server answers it, the JSON endpoints behind the control page, and
// the sample kiosk pages. One thread; every request sees the state alone.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "dev_state.hpp"

namespace dev_server {

// One request and the reply it got, as an observer sees it.
struct Exchange {
    std::string_view method;
    std::string_view target;
    std::string_view request_type;
    std::string_view request_body;
    unsigned status;
    std::string_view reply_type;
    std::string_view reply_body;
    // A canned reply a tester scripted, not one the server made.
    bool scripted;
};

class Server {
public:
    // Binds at once (port 0: any free port). An empty `default_url` becomes
    // the sample page on this server, http://ADDRESS:PORT/kiosk/welcome.
    Server(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint, std::string default_url);
    ~Server();

    unsigned short port() const;
    std::string base_url() const;
    DevState& state();

    // Starts accepting on the io_context; connections are served until the
    // io_context stops.
    void start();

    // Called on the server's thread after each request has been answered
    // (tests record the management API's messages with it). Set it before
    // start().
    void observe(std::function<void(const Exchange&)> observer);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace dev_server
