#include "server.hpp"

#include <cctype>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "pages.hpp"

namespace dev_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Makes co_await return the error code as the first tuple element instead of throwing, so a
// dropped connection is an ordinary branch in the loops below.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Idle keep-alive connections are closed after this long.
constexpr std::chrono::seconds IDLE_TIMEOUT{60};
// A larger body makes the read fail, and serve() then ends the connection without calling route().
constexpr std::uint64_t MAX_REQUEST_BODY_BYTES = 32 * 1024 * 1024;

// Turns "b%20c" into "b c" and gives nullopt for a '%' without two hex digits after it, as in
// "a%zz". A '+' stays a '+'.
std::optional<std::string> percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // The length test comes first, so in[i + 1] and in[i + 2] exist when they are read. The
        // digits are checked here because stoi would throw on "zz" and accept "4z" as 4.
        if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
            return std::nullopt;
        out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

// Takes the body before the type, the reverse of Reply's order, so that the type can have a
// default.
Reply text(unsigned status, std::string body, std::string type = "text/plain") {
    return {status, std::move(type), std::move(body), {}};
}

// The value of `name` in a query ("a=1&b=2"), percent-decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    // For "a=1&b=2" and name "b", the first round drops "a=1" and the second returns "2". The
    // first match wins, a name without '=' gives an empty value, and a bad escape gives nullopt
    // just like a missing name.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) != name) continue;
        return percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    }
    return std::nullopt;
}

// A page of any site can make the browser that shows it post to this
// server on loopback: a form, or a script's request of a type that needs
// no permission (text/plain, form data). Refused are a request from
// another origin (an Origin that is not this server's own, "null"
// included; the daemon sends none) and a body that is not JSON (but for a
// screenshot, whose upload checks its own type): a page of another site
// can send JSON only with the server's leave, which it never gives.
std::optional<Reply> refuse_cross_site(const http::request<http::string_body>& req, std::string_view target) {
    const auto origin = req[http::field::origin];
    if (!origin.empty() && !beast::iequals(origin, "http://" + std::string(req[http::field::host]))) {
        return text(403, "cross-origin request refused\n");
    }
    if (target == "/api/v1/device/screenshot") return std::nullopt;
    auto type = req[http::field::content_type];
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    if (!beast::iequals(type, "application/json")) return text(415, "expected Content-Type: application/json\n");
    return std::nullopt;
}

}  // namespace

struct Server::Impl {
    // Must stay declared before state: members are built in this order, and state's initializer
    // asks the acceptor for its address.
    tcp::acceptor acceptor;
    DevState state;
    std::function<void(const Exchange&)> observer;

    // The acceptor binds and listens here and throws if it cannot. With port 0 the real port is
    // known from then on, so the default URL can contain it.
    Impl(asio::io_context& io, const tcp::endpoint& ep, std::string default_url)
        : acceptor(io, ep), state(default_url.empty() ? url_of(acceptor) + "kiosk/welcome" : std::move(default_url)) {}

    static std::string url_of(const tcp::acceptor& a) {
        auto ep = a.local_endpoint();
        auto address = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
        return "http://" + address + ":" + std::to_string(ep.port()) + "/";
    }

    Reply route(const http::request<http::string_body>& req) {
        std::string_view target = req.target();
        const auto question = target.find('?');
        const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
        target = target.substr(0, question);
        const bool get = req.method() == http::verb::get;
        const bool post = req.method() == http::verb::post;
        if (post) {
            if (auto refused = refuse_cross_site(req, target)) return std::move(*refused);
        }
        auto only = [&](bool allowed, auto&& handler) -> Reply {
            return allowed ? handler() : text(405, "method not allowed\n");
        };

        if (target == "/") return only(get, [&] { return text(200, control_page(), "text/html; charset=utf-8"); });
        if (target == "/dev/state") return only(get, [&] { return text(200, state.to_json().dump(), "application/json"); });
        if (target == "/dev/mappings") return only(post, [&] { return state.set_mapping(req.body()); });
        if (target == "/dev/load") return only(post, [&] { return state.load(req.body()); });
        if (target.starts_with("/dev/devices/")) {
            auto id = percent_decode(target.substr(std::string_view("/dev/devices/").size()));
            if (!id) return text(400, "bad device id\n");
            return only(post, [&] { return state.update_device(*id, req.body()); });
        }
        if (target == "/api/v1/device/config") return only(post, [&] { return state.config_request(req.body()); });
        if (target == "/api/v1/device/screenshot") {
            return only(post, [&] {
                auto id = query_value(query, "device_id");
                if (!id) return text(400, "expected ?device_id=\n");
                return state.screenshot_upload(*id, req[http::field::content_type], req.body());
            });
        }
        if (target == "/api/v1/device/health") {
            return only(post, [&] {
                auto id = query_value(query, "device_id");
                if (!id) return text(400, "expected ?device_id=\n");
                return state.health_upload(*id, req[http::field::content_type], req.body());
            });
        }
        if (target == "/api/openapi.yaml")
            return only(get, [&] { return text(200, std::string(management_api_description()), "application/yaml"); });
        if (target.starts_with("/dev/screenshots/") && target.ends_with(".png")) {
            const auto name = target.substr(std::string_view("/dev/screenshots/").size());
            auto id = percent_decode(name.substr(0, name.size() - 4));
            if (!id) return text(400, "bad device id\n");
            return only(get, [&] { return state.screenshot(*id); });
        }
        if (target == "/api/v1/input") return only(post, [&] { return state.input_request(req.body()); });
        if (target == "/kiosk/report") return only(post, [&] { return state.page_report(req.body()); });
        if (target.starts_with("/kiosk/")) {
            auto page = kiosk_page(target.substr(std::string_view("/kiosk/").size()));
            if (!page) return text(404, "no such page\n");
            return only(get, [&] { return text(200, std::move(*page), "text/html; charset=utf-8"); });
        }
        return text(404, "not found\n");
    }

    // self keeps the Impl alive while the connection is open. The buffer lives outside the loop
    // because a read may already have taken in bytes of the next request, while a parser handles
    // one message and is made anew.
    asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<Impl> self) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // Screenshots of a full-screen page are larger than the
            // parser's 1 MiB default.
            parser.body_limit(MAX_REQUEST_BODY_BYTES);
            stream.expires_after(IDLE_TIMEOUT);
            auto [read_ec, read_n] = co_await http::async_read(stream, buffer, parser, nothrow);
            if (read_ec) break;
            http::request<http::string_body> req = parser.release();
            // route() has no suspension point, so on the single thread a request finishes its
            // state changes before another connection runs.
            Reply reply = self->route(req);
            if (reply.delay.count() > 0) {
                // Waiting on a timer holds up this connection while others are still served.
                asio::steady_timer timer(stream.get_executor(), reply.delay);
                co_await timer.async_wait(nothrow);
            }
            http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
            res.set(http::field::content_type, reply.content_type);
            res.set(http::field::cache_control, "no-store");
            res.keep_alive(req.keep_alive());
            res.body() = std::move(reply.body);
            // Sets Content-Length from the body, so it must follow the assignment of the body.
            res.prepare_payload();
            stream.expires_after(IDLE_TIMEOUT);
            auto [write_ec, write_n] = co_await http::async_write(stream, res, nothrow);
            // Runs even when the write failed. The Exchange holds views into req and res, valid
            // during this call; the body is taken from res because reply.body was moved away.
            if (self->observer) {
                self->observer(Exchange{req.method_string(), req.target(), req[http::field::content_type], req.body(),
                                        reply.status, reply.content_type, res.body(), reply.scripted});
            }
            if (write_ec || !res.keep_alive()) break;
        }
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
        for (;;) {
            auto [ec, socket] = co_await self->acceptor.async_accept(nothrow);
            // Closing the acceptor in ~Server() aborts the pending accept, which ends this loop.
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) continue;
            asio::co_spawn(self->acceptor.get_executor(), self->serve(std::move(socket), self), asio::detached);
        }
    }
};

Server::Server(asio::io_context& io, const tcp::endpoint& endpoint, std::string default_url)
    : impl_(std::make_shared<Impl>(io, endpoint, std::move(default_url))) {}

// Stops new connections; open ones keep their own share of the Impl.
Server::~Server() {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
}

unsigned short Server::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string Server::base_url() const { return Impl::url_of(impl_->acceptor); }
// Hands out the live state that route() uses, so a setting made here shows in later replies.
DevState& Server::state() { return impl_->state; }

void Server::observe(std::function<void(const Exchange&)> observer) { impl_->observer = std::move(observer); }

// Passing impl_ as self lets the loop hold the Impl. Clients that connect before the io_context
// runs wait in the listening socket's queue.
void Server::start() { asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(impl_), asio::detached); }

}  // namespace dev_server
