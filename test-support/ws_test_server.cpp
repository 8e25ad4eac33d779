/*
 * Runs a WebSocket server for tests as coroutines on one io_context, driven by a single background
 * thread. The accept loop spawns one serving coroutine per connection, which reads the upgrade
 * request, records it, completes the handshake and then awaits the test's handler. Peers and
 * server share one record; its mutex is needed because the test's thread reads it while the server
 * thread writes.
 */
#include "ws_test_server.hpp"

namespace kiosk_test {

ws_detail::asio::awaitable<std::optional<std::string>> WsPeer::recv_text() {
    namespace asio = ws_detail::asio;
    for (;;) {
        ws_detail::beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return std::nullopt;
        auto text = ws_detail::beast::buffers_to_string(buffer.data());
        // Locked only after the read has finished, so the mutex is never held across a suspension.
        std::lock_guard lock(record_->mutex);
        if (record_->keep_received) record_->received.push_back(text);
        co_return text;
    }
}

ws_detail::asio::awaitable<std::optional<nlohmann::json>> WsPeer::recv() {
    auto text = co_await recv_text();
    if (!text) co_return std::nullopt;
    // Text that is not JSON throws here, into the handler awaiting it.
    co_return nlohmann::json::parse(*text);
}

WsPeer::Awaitable WsPeer::send_text(std::string text) {
    ws.text(true);
    // `text` lives in the coroutine frame, which keeps the buffer valid until the write completes.
    // The error is dropped, so sending to a client that has gone does not throw.
    co_await ws.async_write(ws_detail::asio::buffer(text), ws_detail::asio::as_tuple(ws_detail::asio::use_awaitable));
}

WsPeer::Awaitable WsPeer::send_binary(std::string bytes) {
    ws.binary(true);
    co_await ws.async_write(ws_detail::asio::buffer(bytes), ws_detail::asio::as_tuple(ws_detail::asio::use_awaitable));
}

WsPeer::Awaitable WsPeer::ping(std::string payload) {
    // The payload ends at its first NUL byte. The pong is noticed only during a later read, since
    // Beast handles control frames there.
    co_await ws.async_ping(ws_detail::websocket::ping_data(payload.c_str()),
                           ws_detail::asio::as_tuple(ws_detail::asio::use_awaitable));
}

WsPeer::Awaitable WsPeer::close(ws_detail::websocket::close_reason reason) {
    co_await ws.async_close(reason, ws_detail::asio::as_tuple(ws_detail::asio::use_awaitable));
}

void WsPeer::drop() {
    // Errors are ignored because the socket may be closed already, as when a handler drops the
    // peer and serve() does so again.
    boost::system::error_code ignored;
    ws.next_layer().shutdown(ws_detail::asio::ip::tcp::socket::shutdown_both, ignored);
    ws.next_layer().close(ignored);
}

WsTestServer::WsTestServer(Handler handler, std::uint16_t port, bool keep_received, Admit admit)
    : handler_(std::move(handler)),
      admit_(std::move(admit)),
      acceptor_(io_, {ws_detail::asio::ip::make_address_v4("127.0.0.1"), port}),
      record_(std::make_shared<WsRecord>()) {
    record_->keep_received = keep_received;
    // Spawned before the thread starts: run() would return at once if it found no work.
    ws_detail::asio::co_spawn(io_, accept_loop(), ws_detail::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

std::vector<std::string> WsTestServer::methods() {
    std::vector<std::string> out;
    for (auto& text : received()) {
        // Parsing without exceptions turns bad JSON into a non-object, which is skipped:
        // `{"method":"a"}` yields "a", while `[1]` and `oops` yield nothing.
        auto value = nlohmann::json::parse(text, nullptr, false);
        if (value.is_object() && value.contains("method")) out.push_back(value["method"].get<std::string>());
    }
    return out;
}

ws_detail::asio::awaitable<void> WsTestServer::accept_loop() {
    namespace asio = ws_detail::asio;
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        int index;
        {
            std::lock_guard lock(record_->mutex);
            // The first connection gets index 0 and leaves the count at 1, before any handshake.
            index = record_->connections++;
        }
        asio::co_spawn(io_, serve(std::make_shared<WsPeer>(std::move(socket), record_, index)), asio::detached);
    }
}

ws_detail::asio::awaitable<void> WsTestServer::serve(std::shared_ptr<WsPeer> peer) {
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
        // An absent header is recorded as an empty string.
        record_->handshakes.push_back({std::string(request.target()), std::string(request[http::field::host]),
                                       std::string(request[http::field::sec_websocket_version]),
                                       request.count(http::field::origin) > 0,
                                       request.count(http::field::sec_websocket_protocol) > 0,
                                       request.count(http::field::user_agent) > 0});
    }
    // A refused client is already in the handshakes, but gets no HTTP response.
    if (admit_ && !admit_()) co_return;
    // The callback is stored inside the peer's stream, so it captures the record; owning the peer
    // would form a cycle.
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

}  // namespace kiosk_test
