/*
 * Serves pages from a map and stores reports, with all network work done by coroutines on one
 * background thread. The accept loop starts one coroutine per connection, which answers requests
 * until the client leaves or declines keep-alive. Test threads share the pages and reports with it
 * under one mutex, and wait for a report by polling copies of the list.
 */
#include "page_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "wait_until.hpp"

namespace kiosk_test {

// Port 0 lets the system pick a free port. The loop is spawned before the thread starts, because
// run() returns at once when there is no work.
PageServer::PageServer() : acceptor_(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

PageServer::~PageServer() {
    // stop() ends run() even with connections open; the join must follow before the members the
    // coroutines use are destroyed.
    io_.stop();
    thread_.join();
}

std::optional<std::chrono::steady_clock::time_point> PageServer::wait_for(const std::string& text, std::size_t times,
                                                                      std::chrono::seconds bound) {
    std::optional<std::chrono::steady_clock::time_point> at;
    (void)wait_until(
        [&] {
            // Each poll counts the whole list afresh. For `times` = 2 and reports a, b, a, waiting
            // for "a" gives the time of the third.
            std::size_t seen = 0;
            for (auto& r : reports())
                if (r.text == text && ++seen == times) at = r.at;
            return at.has_value();
        },
        bound);
    return at;
}

boost::asio::awaitable<void> PageServer::accept_loop() {
    namespace asio = boost::asio;
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
}

boost::asio::awaitable<void> PageServer::serve(boost::asio::ip::tcp::socket socket) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    // Kept across requests, as a read may already take in bytes of the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        auto [ec, n] = co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return;
        http::response<http::string_body> response;
        response.version(request.version());
        response.keep_alive(request.keep_alive());
        response.set(http::field::cache_control, "no-store");
        const std::string target(request.target());
        {
            // Released before the write below, so the mutex is not held while the coroutine is
            // suspended.
            std::lock_guard lock(mutex_);
            if (target == "/report") {
                reports_.push_back({request.body(), std::chrono::steady_clock::now()});
                response.result(http::status::no_content);
            } else if (auto page = pages_.find(target); page != pages_.end()) {
                response.result(http::status::ok);
                response.set(http::field::content_type, "text/html; charset=utf-8");
                response.body() = page->second;
            } else {
                response.result(http::status::not_found);
            }
        }
        // Sets the length from the body, so it has to come after the body is filled.
        response.prepare_payload();
        auto [write_ec, written] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (write_ec || !request.keep_alive()) co_return;
    }
}

}  // namespace kiosk_test
