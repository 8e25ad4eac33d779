/*
 * Runs a scripted HTTP server on one background thread, with or without TLS, and makes the
 * throwaway certificates the TLS form needs. start() binds and launches accept_loop, which spawns
 * a coroutine for each connection; TLS ones pass through a handshake first, and both kinds end up
 * in serve. There a request is read, recorded, matched with a reply by State::next_reply and
 * answered, until the client leaves or the reply asks for a close. The test thread and the server
 * thread meet in State, under its mutex.
 */
#include "http_test_server.hpp"

#include "api_record.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace kiosk_test {

// Returns a copy of the value. An absent header gives nullopt, while one sent with an empty value
// gives an empty string, so a test can tell the two apart.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (boost::beast::iequals(key, name)) return value;
    }
    return std::nullopt;
}

TlsFiles make_self_signed_certificate(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    TlsFiles files{dir / "cert.pem", dir / "key.pem"};
    // The address goes into subjectAltName as an IP because clients match an IP host against that
    // entry. -nodes leaves the key unencrypted, so the server loads it without a passphrase.
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                                " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                files.key.string() + "' -out '" + files.certificate.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    return files;
}

// Writes the same two file names as make_self_signed_certificate, so two certificates needed at
// once must go into different folders.
TlsFiles make_self_signed_certificate_for(const std::filesystem::path& dir, const std::string& subject_alt_name) {
    std::filesystem::create_directories(dir);
    TlsFiles files{dir / "cert.pem", dir / "key.pem"};
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                                " -subj /CN=kiosk-test -addext subjectAltName=" + subject_alt_name + " -keyout '" +
                                files.key.string() + "' -out '" + files.certificate.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    return files;
}

// Fills tls_ before start(), because accept_loop and base_url() choose TLS by whether it is set. A
// file that cannot be loaded throws here, before the thread exists.
HttpTestServer::HttpTestServer(const TlsFiles& tls) : tls_(boost::asio::ssl::context::tls_server) {
    tls_->use_certificate_chain_file(tls.certificate.string());
    tls_->use_private_key_file(tls.key.string(), boost::asio::ssl::context::pem);
    start();
}

template <class Stream>
boost::asio::awaitable<bool> HttpTestServer::send_paced(Stream& stream, std::string_view data,
                                                       const HttpReply& reply, bool paced, bool& started) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // With piece_bytes 4, ten bytes go out as 4, 4 and 2, since substr cuts the last piece short.
    // Unpaced data, or piece_bytes 0, goes out in one write.
    const std::size_t piece = paced && reply.piece_bytes > 0 ? reply.piece_bytes : std::max<std::size_t>(data.size(), 1);
    for (std::size_t at = 0; at < data.size(); at += piece) {
        // `started` is shared by the head and all body copies of one reply, so only the very first
        // piece skips the wait. After an unpaced head, the first body piece therefore still waits
        // `pace`.
        if (paced && reply.pace.count() > 0 && started) {
            timer.expires_after(reply.pace);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_await asio::async_write(stream, asio::buffer(data.substr(at, piece)),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        started = true;
    }
    co_return true;
}

// Sends the head, the optional stall and then the body copies, giving up at the first failed write
// so that a huge body_repeat ends once the client has gone.
template <class Stream>
boost::asio::awaitable<bool> HttpTestServer::send_shaped(Stream& stream, const std::string& head,
                                                        const HttpReply& reply) {
    bool started = false;
    if (!co_await send_paced(stream, head, reply, reply.pace_head, started)) co_return false;
    if (reply.body_stall.count() > 0) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, reply.body_stall);
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    // A body of 2 bytes with body_repeat 3 makes three send_paced calls, matching the
    // Content-Length of 6 that serve announced. With body_repeat 0 no body is sent.
    for (std::uint64_t copy = 0; copy < reply.body_repeat; ++copy) {
        if (!co_await send_paced(stream, reply.body, reply, true, started)) co_return false;
    }
    co_return true;
}

template <class Stream>
boost::asio::awaitable<void> HttpTestServer::serve(Stream stream) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    // Lives outside the loop because a read may take in bytes of the next request, which the next
    // pass must find here.
    boost::beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code ec;
        http::request<http::string_body> request;
        co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        const std::string target(request.target());
        RecordedRequest seen{std::string(request.method_string()), target, {}, request.body(),
                             std::chrono::steady_clock::now()};
        for (const auto& field : request) seen.headers.emplace_back(field.name_string(), field.value());
        // What a client under test sends a management server.
        record_api_message({.kind = "request",
                            .method = seen.method,
                            .target = seen.target,
                            .content_type = seen.header("Content-Type").value_or(""),
                            .body = seen.body});
        {
            // Recorded before any reply byte is sent, so a client that has its answer can already
            // be found in requests(). The scope must close before next_reply, which locks the same
            // non-recursive mutex.
            std::lock_guard lock(state_->mutex);
            state_->requests.push_back(std::move(seen));
        }
        // Held by value, so replies the test thread sets later cannot change this one while the
        // coroutine is suspended.
        const HttpReply reply = state_->next_reply(target);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        if (reply.delay_before_head.count() > 0) {
            timer.expires_after(reply.delay_before_head);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                           std::string(http::obsolete_reason(http::int_to_status(reply.status))) +
                           "\r\nContent-Length: " + std::to_string(reply.body.size() * reply.body_repeat) + "\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        head += "\r\n";
        if (!reply.raw_head.empty()) head = reply.raw_head;
        // Any shaping option sends the whole reply through send_shaped, which handles body_stall
        // itself. A stall on its own stays in the simpler branch below.
        if (reply.body_repeat != 1 || reply.piece_bytes > 0 || reply.pace.count() > 0 || reply.close_after) {
            if (!co_await send_shaped(stream, head, reply)) co_return;
            // Returning destroys the stream and with it the connection; no Connection header is
            // added to warn the client.
            if (reply.close_after) co_return;
            continue;
        }
        if (reply.body_stall.count() > 0) {
            // The head needs its own completed write, or the client would not see it until the
            // stall was over.
            co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            timer.expires_after(reply.body_stall);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            co_await asio::async_write(stream, asio::buffer(reply.body),
                                       asio::redirect_error(asio::use_awaitable, ec));
        } else {
            head += reply.body;
            co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return;
    }
}

boost::asio::awaitable<void> HttpTestServer::serve_tls(boost::asio::ip::tcp::socket socket) {
    namespace asio = boost::asio;
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream(std::move(socket), *tls_);
    boost::system::error_code ec;
    // A failed handshake ends the connection with no request recorded, though accept_loop has
    // already counted it.
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await serve(std::move(stream));
}

boost::asio::awaitable<void> HttpTestServer::accept_loop() {
    namespace asio = boost::asio;
    for (;;) {
        boost::system::error_code ec;
        asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        {
            std::lock_guard lock(state_->mutex);
            ++state_->connections;
        }
        if (tls_) {
            // Detached, so the loop goes straight back to accepting while this connection is
            // served; a long stall on one client does not hold up others.
            asio::co_spawn(io_, serve_tls(std::move(socket)), asio::detached);
        } else {
            asio::co_spawn(io_, serve(boost::beast::tcp_stream(std::move(socket))), asio::detached);
        }
    }
}

void HttpTestServer::start() {
    namespace asio = boost::asio;
    acceptor_.open(asio::ip::tcp::v4());
    // Port 0 lets the system pick a free port, so servers can run side by side; the real number is
    // read back after the bind.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread runs, since io_.run() returns at once when it has no work. The
    // socket already listens, so clients may connect as soon as the constructor returns.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

}  // namespace kiosk_test
