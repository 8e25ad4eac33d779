// A scriptable HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients.
//
//   kiosk_test::HttpTestServer server;              // or server(tls_files)
//   server.push_reply({.status = 200, .body = "{}"});
//   ... point the client at server.base_url() ...
//   auto seen = server.requests();                  // method, target, headers, body
//
// Replies are used in the order pushed; once the queue is empty every
// request gets the default reply (200, empty body; see set_default_reply).
// A reply can wait before its head (a slow server) or send its head at once
// and hold the body back (a stalled body). Connections are kept alive.
// The server runs on its own thread and stops when destroyed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace kiosk_test {

struct HttpReply {
    unsigned status = 200;
    // Sent as given, after Content-Length (always set from `body`).
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};
    // Wait this long after the request before sending anything.
    std::chrono::milliseconds delay_before_head{0};
    // Send the head at once, then wait this long before the body.
    std::chrono::milliseconds body_stall{0};
    // Sent verbatim in place of the head made from `status` and `headers`.
    std::string raw_head = {};
    // The body is `body` this many times over (Content-Length counts them
    // all), written one copy at a time; sending stops when the client goes.
    std::uint64_t body_repeat = 1;
    // Send the reply in pieces of this many bytes with `pace` between them
    // (the body only, unless `pace_head`); 0: at once.
    std::size_t piece_bytes = 0;
    std::chrono::milliseconds pace{0};
    bool pace_head = false;
    // Close the connection after this reply without announcing it.
    bool close_after = false;
};

struct RecordedRequest {
    std::string method;
    std::string target;
    // In the order received, names as the client wrote them.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When the whole request had arrived: a client's rhythm is seen here.
    std::chrono::steady_clock::time_point at = {};

    // The first header of that name (any letter case).
    std::optional<std::string> header(std::string_view name) const;
};

// A certificate and key in PEM files.
struct TlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// A fresh self-signed certificate for 127.0.0.1 in `dir`, made with the
// openssl command. Throws when the command fails.
TlsFiles make_self_signed_certificate(const std::filesystem::path& dir);

// The same for a certificate naming `subject_alt_name` (e.g.
// "DNS:other.example"), to serve under a name the client did not ask for.
TlsFiles make_self_signed_certificate_for(const std::filesystem::path& dir, const std::string& subject_alt_name);

class HttpTestServer {
public:
    HttpTestServer() { start(); }
    explicit HttpTestServer(const TlsFiles& tls);
    ~HttpTestServer() {
        io_.stop();
        thread_.join();
    }
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:PORT" (or https), without a trailing "/".
    std::string base_url() const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }

    void push_reply(HttpReply reply) {
        std::lock_guard lock(state_->mutex);
        state_->replies.push_back(std::move(reply));
    }
    void set_default_reply(HttpReply reply) {
        std::lock_guard lock(state_->mutex);
        state_->default_reply = std::move(reply);
    }
    // Every request whose target starts with `target_prefix` gets `reply`,
    // before the queued and default ones.
    void set_reply_for(std::string target_prefix, HttpReply reply) {
        std::lock_guard lock(state_->mutex);
        state_->target_replies.emplace_back(std::move(target_prefix), std::move(reply));
    }
    // Every complete request received so far.
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(state_->mutex);
        return state_->requests;
    }
    // Connections accepted so far (TLS ones before their handshake).
    std::size_t connections() const {
        std::lock_guard lock(state_->mutex);
        return state_->connections;
    }

private:
    struct State {
        std::mutex mutex;
        std::deque<HttpReply> replies;
        HttpReply default_reply;
        std::vector<RecordedRequest> requests;
        std::size_t connections = 0;

        std::vector<std::pair<std::string, HttpReply>> target_replies;

        HttpReply next_reply(std::string_view target) {
            std::lock_guard lock(mutex);
            for (const auto& [prefix, reply] : target_replies)
                if (target.starts_with(prefix)) return reply;
            if (replies.empty()) return default_reply;
            HttpReply reply = std::move(replies.front());
            replies.pop_front();
            return reply;
        }
    };

    void start();
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> serve_tls(boost::asio::ip::tcp::socket socket);
    template <class Stream>
    boost::asio::awaitable<void> serve(Stream stream);
    // Writes `data` as `reply` says (in paced pieces or at once); false when
    // the client has gone.
    template <class Stream>
    static boost::asio::awaitable<bool> send_paced(Stream& stream, std::string_view data, const HttpReply& reply,
                                                   bool paced, bool& started);
    template <class Stream>
    static boost::asio::awaitable<bool> send_shaped(Stream& stream, const std::string& head, const HttpReply& reply);

    // Declared first so that it outlives the streams, which the io_context
    // destroys with their coroutines.
    std::optional<boost::asio::ssl::context> tls_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace kiosk_test
