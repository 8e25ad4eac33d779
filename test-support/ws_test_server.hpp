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
    // Off for a peer that a bench weighs in its own process: then
    // `received` stays empty.
    bool keep_received = true;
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
    ws_detail::asio::awaitable<std::optional<std::string>> recv_text();
    // The same, parsed.
    ws_detail::asio::awaitable<std::optional<nlohmann::json>> recv();

    Awaitable send_text(std::string text);
    Awaitable send(const nlohmann::json& value) { co_await send_text(value.dump()); }
    Awaitable send_binary(std::string bytes);
    Awaitable ping(std::string payload);
    // Close frame with `reason`; a default reason sends one without a body.
    Awaitable close(ws_detail::websocket::close_reason reason);
    // Ends the TCP connection without a close frame.
    void drop();

    ws_detail::websocket::stream<ws_detail::asio::ip::tcp::socket> ws;

private:
    std::shared_ptr<WsRecord> record_;
    int index_;
};

class WsTestServer {
public:
    using Handler = std::function<ws_detail::asio::awaitable<void>(WsPeer&)>;
    // Whether a connection's upgrade is taken; else the connection is
    // closed once its request is read, as a server that is going away.
    using Admit = std::function<bool()>;

    // Listens on 127.0.0.1:`port` (0: any free port); `keep_received`:
    // whether the messages received are kept (see WsRecord).
    explicit WsTestServer(Handler handler, std::uint16_t port = 0, bool keep_received = true, Admit admit = nullptr);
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
    std::vector<std::string> methods();

private:
    ws_detail::asio::awaitable<void> accept_loop();

    ws_detail::asio::awaitable<void> serve(std::shared_ptr<WsPeer> peer);

    Handler handler_;
    Admit admit_;
    ws_detail::asio::io_context io_;
    ws_detail::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<WsRecord> record_;
    std::thread thread_;
};

}  // namespace kiosk_test
