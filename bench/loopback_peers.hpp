// The peers that the benches stand in for on the loopback: a listener that
// serves each connection on a thread of its own, and the WebDriver BiDi
// side of a browser, one command after another.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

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

// What a browser stand-in answers to one command (a JSON object), read at
// `arrived`: the command's result, or none to leave it unanswered.
using BidiAnswer =
    std::function<std::optional<nlohmann::json>(const nlohmann::json& command, std::chrono::steady_clock::time_point arrived)>;

// Accepts the WebSocket upgrade on `socket`, then answers each command with
// {"type": "success", "id": …, "result": …} until the connection ends.
// Messages that are not JSON objects are skipped.
inline void serve_bidi_commands(boost::asio::ip::tcp::socket socket, const BidiAnswer& answer) {
    namespace beast = boost::beast;
    beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
    beast::error_code ec;
    ws.accept(ec);
    if (ec) return;
    ws.text(true);
    for (;;) {
        beast::flat_buffer buffer;
        ws.read(buffer, ec);
        if (ec) return;
        const auto arrived = std::chrono::steady_clock::now();
        const auto command = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        if (!command.is_object()) continue;
        auto result = answer(command, arrived);
        if (!result) continue;
        const nlohmann::json reply = {{"type", "success"}, {"id", command.value("id", 0)}, {"result", std::move(*result)}};
        ws.write(boost::asio::buffer(reply.dump()), ec);
        if (ec) return;
    }
}

}  // namespace kiosk_bench
