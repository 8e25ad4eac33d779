// A WebSocket server on loopback for tests that talk to a real peer. Each
// accepted connection runs the test's handler coroutine with a WsPeer, on
// the server's own thread; everything the peers saw is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

namespace kiosk_test {

namespace ws_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
}  // namespace ws_detail

// What a client's upgrade request carried.
struct Handshake {
    std::string target;
    std::string host;
    std::string version;
    bool has_origin = false;
    bool has_protocol = false;
    bool has_user_agent = false;
};

struct WsRecord {
    std::mutex mutex;
    std::vector<std::string> received;  // text messages, every connection, in order
    std::vector<std::string> pongs;     // payloads of pongs received
    std::vector<Handshake> handshakes;
    int connections = 0;
};

class WsPeer {
public:
    using Awaitable = ws_detail::asio::awaitable<void>;

    WsPeer(ws_detail::asio::ip::tcp::socket socket, std::shared_ptr<WsRecord> record, int index)
        : ws(std::move(socket)), record_(std::move(record)), index_(index) {}

    // The index of this connection, from 0.
    int index() const { return index_; }

    // The next text message, also recorded; nullopt once the client has
    // closed or the connection failed.
    ws_detail::asio::awaitable<std::optional<std::string>> recv_text() {
        namespace asio = ws_detail::asio;
        for (;;) {
            ws_detail::beast::flat_buffer buffer;
            auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) co_return std::nullopt;
            auto text = ws_detail::beast::buffers_to_string(buffer.data());
            std::lock_guard lock(record_->mutex);
            record_->received.push_back(text);
            co_return text;
        }
    }
    // The same, parsed.
    ws_detail::asio::awaitable<std::optional<nlohmann::json>> recv() {
        auto text = co_await recv_text();
        if (!text) co_return std::nullopt;
        co_return nlohmann::json::parse(*text);
    }

    Awaitable send_text(std::string text) {
        ws.text(true);
        co_await ws.async_write(ws_detail::asio::buffer(text), ws_detail::asio::as_tuple(ws_detail::asio::use_awaitable));
    }
    Awaitable send(const nlohmann::json& value) { co_await send_text(value.dump()); }
    Awaitable send_binary(std::string bytes) {
        ws.binary(true);
        co_await ws.async_write(ws_detail::asio::buffer(bytes), ws_detail::asio::as_tuple(ws_detail::asio::use_awaitable));
    }
    Awaitable ping(std::string payload) {
        co_await ws.async_ping(ws_detail::websocket::ping_data(payload.c_str()),
                               ws_detail::asio::as_tuple(ws_detail::asio::use_awaitable));
    }
    // Close frame with `reason`; a default reason sends one without a body.
    Awaitable close(ws_detail::websocket::close_reason reason) {
        co_await ws.async_close(reason, ws_detail::asio::as_tuple(ws_detail::asio::use_awaitable));
    }
    // Ends the TCP connection without a close frame.
    void drop() {
        boost::system::error_code ignored;
        ws.next_layer().shutdown(ws_detail::asio::ip::tcp::socket::shutdown_both, ignored);
        ws.next_layer().close(ignored);
    }

    ws_detail::websocket::stream<ws_detail::asio::ip::tcp::socket> ws;

private:
    std::shared_ptr<WsRecord> record_;
    int index_;
};

class WsTestServer {
public:
    using Handler = std::function<ws_detail::asio::awaitable<void>(WsPeer&)>;

    // Listens on 127.0.0.1:`port` (0: any free port).
    explicit WsTestServer(Handler handler, std::uint16_t port = 0)
        : handler_(std::move(handler)),
          acceptor_(io_, {ws_detail::asio::ip::make_address_v4("127.0.0.1"), port}),
          record_(std::make_shared<WsRecord>()) {
        ws_detail::asio::co_spawn(io_, accept_loop(), ws_detail::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~WsTestServer() {
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::vector<std::string> received() {
        std::lock_guard lock(record_->mutex);
        return record_->received;
    }
    std::vector<std::string> pongs() {
        std::lock_guard lock(record_->mutex);
        return record_->pongs;
    }
    std::vector<Handshake> handshakes() {
        std::lock_guard lock(record_->mutex);
        return record_->handshakes;
    }
    int connections() {
        std::lock_guard lock(record_->mutex);
        return record_->connections;
    }
    // The methods of the commands received, in order.
    std::vector<std::string> methods() {
        std::vector<std::string> out;
        for (auto& text : received()) {
            auto value = nlohmann::json::parse(text, nullptr, false);
            if (value.is_object() && value.contains("method")) out.push_back(value["method"].get<std::string>());
        }
        return out;
    }

private:
    ws_detail::asio::awaitable<void> accept_loop() {
        namespace asio = ws_detail::asio;
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            int index;
            {
                std::lock_guard lock(record_->mutex);
                index = record_->connections++;
            }
            asio::co_spawn(io_, serve(std::make_shared<WsPeer>(std::move(socket), record_, index)), asio::detached);
        }
    }

    ws_detail::asio::awaitable<void> serve(std::shared_ptr<WsPeer> peer) {
        namespace asio = ws_detail::asio;
        namespace http = ws_detail::beast::http;
        ws_detail::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [ec, n] = co_await http::async_read(peer->ws.next_layer(), buffer, request,
                                                 asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return;
        {
            std::lock_guard lock(record_->mutex);
            record_->handshakes.push_back({std::string(request.target()), std::string(request[http::field::host]),
                                           std::string(request[http::field::sec_websocket_version]),
                                           request.count(http::field::origin) > 0,
                                           request.count(http::field::sec_websocket_protocol) > 0,
                                           request.count(http::field::user_agent) > 0});
        }
        auto record = record_;
        peer->ws.control_callback([record](ws_detail::websocket::frame_type kind, boost::beast::string_view payload) {
            if (kind != ws_detail::websocket::frame_type::pong) return;
            std::lock_guard lock(record->mutex);
            record->pongs.emplace_back(payload.data(), payload.size());
        });
        auto [accept_ec] = co_await peer->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
        if (accept_ec) co_return;
        co_await handler_(*peer);
        // The script is over: the connection ends here, without a close frame.
        peer->drop();
    }

    Handler handler_;
    ws_detail::asio::io_context io_;
    ws_detail::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<WsRecord> record_;
    std::thread thread_;
};

}  // namespace kiosk_test
