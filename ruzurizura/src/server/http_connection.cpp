#include "server/http_connection.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "base64.hpp"
#include "text.hpp"
#include "url_scheme.hpp"

namespace ruzurizura {
namespace {

using kiosk_runtime::Error;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view BUILD_CONTEXT = "failed to build HTTP client";
constexpr std::string_view STATUS_CONTEXT = "server returned non-success status";

constexpr auto TUPLE = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t BODY_READ_BYTES = 64 * 1024;

std::string basic_authorization(std::string_view credentials) {
    return "Basic " + base64_encode(credentials);
}

std::string describe(const error_code& ec) {
    if (ec == beast::error::timeout) return "operation timed out";
    if (ec == asio::error::connection_refused) return "connection refused";
    if (ec == asio::error::connection_reset) return "connection reset by peer";
    if (ec == asio::error::broken_pipe) return "connection closed by the server";
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        return "connection closed by the server";
    }
    if (ec == http::error::partial_message) return "connection closed by the server in the middle of the reply";
    if (ec == http::error::header_limit) return "reply head exceeds " + std::to_string(MAX_REPLY_HEAD_BYTES) + " bytes";
    if (ec == http::error::body_limit) return "reply body exceeds " + std::to_string(MAX_REPLY_BODY_BYTES) + " bytes";
    if (ec == http::error::buffer_overflow) {
        return "a chunk line or the trailers of the reply exceed " + std::to_string(MAX_REPLY_BUFFER_BYTES) + " bytes";
    }
    return ec.message();
}

// Failures that show a reused connection was closed by the server while
// idle, so that nothing of the request reached it.
bool stale_connection(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

// Where an exchange stopped; the stage picks the context of the error.
enum class Stage { BeforeHead, ErrorStatus, Body, Done };

struct Outcome {
    Stage stage = Stage::Done;
    std::string cause;  // unless Done
    std::string body;   // when Done
    // Failed on a reused connection before any byte of a reply.
    bool stale = false;
    bool keep_alive = false;

    static Outcome failed(Stage stage, std::string cause, bool stale = false) {
        return Outcome{stage, std::move(cause), {}, stale, false};
    }
};

using PostRequest = http::request<http::string_body>;

// Sends the request and reads the reply on an open connection.
template <class Stream>
Awaitable<Outcome> transact(Stream& stream, beast::flat_buffer& buffer, PostRequest& request, Clock::time_point deadline,
                            std::string_view url, bool reused) {
    beast::get_lowest_layer(stream).expires_at(deadline);
    auto [write_error, written] = co_await http::async_write(stream, request, TUPLE);
    if (write_error) {
        co_return Outcome::failed(Stage::BeforeHead, describe(write_error), reused && stale_connection(write_error));
    }
    std::optional<http::response_parser<http::string_body>> parser;
    bool interim_seen = false;
    for (;;) {
        parser.emplace();
        parser->header_limit(MAX_REPLY_HEAD_BYTES);
        // The body's limit is checked once the head is in: an oversized
        // Content-Length is a body failure, not a missing head.
        parser->body_limit(boost::none);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, TUPLE);
        if (ec) {
            const bool nothing = !interim_seen && !parser->got_some() && buffer.size() == 0;
            co_return Outcome::failed(Stage::BeforeHead, describe(ec), reused && nothing && stale_connection(ec));
        }
        const unsigned status = parser->get().result_int();
        // An interim head (100 Continue, 103 Early Hints) precedes the reply.
        if (status / 100 == 1 && status != 101) {
            interim_seen = true;
            continue;
        }
        break;
    }
    const unsigned status = parser->get().result_int();
    if (!is_success_status(status)) co_return Outcome::failed(Stage::ErrorStatus, status_cause(status, url));
    if (const auto length = parser->content_length(); length && *length > MAX_REPLY_BODY_BYTES) {
        co_return Outcome::failed(Stage::Body, describe(http::error::body_limit));
    }
    parser->body_limit(MAX_REPLY_BODY_BYTES);
    // Beast reads as much as the buffer has room for: without room a large
    // body comes in by the kilobyte.
    buffer.reserve(BODY_READ_BYTES);
    auto [ec, n] = co_await http::async_read(stream, buffer, *parser, TUPLE);
    if (ec) co_return Outcome::failed(Stage::Body, describe(ec));
    beast::get_lowest_layer(stream).expires_never();
    Outcome done;
    done.keep_alive = parser->keep_alive() && buffer.size() == 0;
    done.body = std::move(parser->get().body());
    co_return done;
}

using ResolveChannel =
    asio::experimental::concurrent_channel<void(error_code, tcp::resolver::results_type)>;

}  // namespace

// The connection kept between calls and what it leads to.
class HttpConnection {
public:
    ClientOptions options;
    ProxyEnvironment proxies;
    std::optional<ssl::context> tls_context;

    std::string peer;  // what the open connection leads to; empty: none
    // The runtime the connection's operations run on; calls come one at a
    // time, so any strand of that runtime may reuse the connection.
    asio::execution_context* context = nullptr;
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
    beast::flat_buffer buffer{MAX_REPLY_BUFFER_BYTES};
    bool busy = false;

    void close() {
        plain.reset();
        tls.reset();
        context = nullptr;
        buffer.clear();
        peer.clear();
    }

    // Name resolution runs on Asio's resolver thread and cannot be
    // interrupted; the call stops waiting for it at the deadline.
    static Awaitable<Result<tcp::resolver::results_type>> resolve(const std::string& host, std::uint16_t port,
                                                                  Clock::time_point deadline) {
        using namespace asio::experimental::awaitable_operators;
        const auto ex = co_await asio::this_coro::executor;
        error_code ec;
        const auto address = asio::ip::make_address(host, ec);
        if (!ec) co_return tcp::resolver::results_type::create(tcp::endpoint(address, port), host, std::to_string(port));
        auto resolver = std::make_shared<tcp::resolver>(ex);
        auto channel = std::make_shared<ResolveChannel>(ex, 1);
        resolver->async_resolve(host, std::to_string(port),
                                [resolver, channel](error_code e, tcp::resolver::results_type results) {
                                    channel->try_send(e, std::move(results));
                                });
        asio::steady_timer timer(ex);
        timer.expires_at(deadline);
        auto receive = channel->async_receive(TUPLE);
        auto expire = timer.async_wait(TUPLE);
        auto first = co_await (std::move(receive) || std::move(expire));
        if (first.index() == 1) co_return Error("cannot resolve host " + host + ": operation timed out");
        auto [resolve_error, results] = std::get<0>(std::move(first));
        if (resolve_error) co_return Error("cannot resolve host " + host + ": " + resolve_error.message());
        co_return std::move(results);
    }

    // Opens a connection to `url`, through `proxy` when there is one.
    // Returns the cause of the failure, if any.
    Awaitable<std::optional<std::string>> connect(const RequestUrl& url, const std::optional<Proxy>& proxy,
                                                  Clock::time_point deadline) {
        const auto ex = co_await asio::this_coro::executor;
        const std::string& host = proxy ? proxy->host : url.host;
        const std::uint16_t port = proxy ? proxy->port : url.port;
        auto resolving = resolve(host, port, deadline);
        auto endpoints = co_await std::move(resolving);
        if (!endpoints) co_return endpoints.error().text();
        beast::tcp_stream stream(ex);
        stream.expires_at(deadline);
        auto [connect_error, endpoint] = co_await stream.async_connect(*endpoints, TUPLE);
        if (connect_error) co_return "cannot connect to " + bracketed(host) + ":" + std::to_string(port) + ": " + describe(connect_error);
        if (!url.tls) {
            plain.emplace(std::move(stream));
            co_return std::nullopt;
        }
        if (proxy) {
            http::request<http::empty_body> tunnel{http::verb::connect, url.authority(), 11};
            tunnel.set(http::field::host, url.authority());
            if (!proxy->credentials.empty()) tunnel.set(http::field::proxy_authorization, basic_authorization(proxy->credentials));
            auto [write_error, written] = co_await http::async_write(stream, tunnel, TUPLE);
            if (write_error) co_return "cannot open a tunnel through the proxy: " + describe(write_error);
            http::response_parser<http::empty_body> reply;
            reply.skip(true);  // a reply to CONNECT has no body
            reply.header_limit(MAX_REPLY_HEAD_BYTES);
            auto [read_error, read] = co_await http::async_read_header(stream, buffer, reply, TUPLE);
            if (read_error) co_return "cannot open a tunnel through the proxy: " + describe(read_error);
            const unsigned status = reply.get().result_int();
            if (status / 100 != 2) co_return "proxy refused the tunnel with status " + std::to_string(status);
            buffer.clear();
        }
        if (!tls_context) co_return "TLS is not set up";
        tls.emplace(std::move(stream), *tls_context);
        SSL* native = tls->native_handle();
        error_code address_error;
        asio::ip::make_address(url.host, address_error);
        // Server names go out only for host names, as the TLS rules say.
        if (address_error && !SSL_set_tlsext_host_name(native, url.host.c_str())) co_return "cannot set the TLS server name";
        tls->set_verify_mode(ssl::verify_peer);
        // A name mismatch is recorded as such, so the cause names it.
        tls->set_verify_callback([check = ssl::host_name_verification(url.host), ip = !address_error](
                                     bool preverified, ssl::verify_context& context) {
            const bool ok = check(preverified, context);
            X509_STORE_CTX* store = context.native_handle();
            if (preverified && !ok && X509_STORE_CTX_get_error(store) == X509_V_OK) {
                X509_STORE_CTX_set_error(store, ip ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
            }
            return ok;
        });
        auto [handshake_error] = co_await tls->async_handshake(ssl::stream_base::client, TUPLE);
        if (handshake_error) {
            const long verified = SSL_get_verify_result(native);
            std::string cause = verified != X509_V_OK
                                    ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified)
                                    : "TLS handshake failed: " + describe(handshake_error);
            tls.reset();
            co_return cause;
        }
        co_return std::nullopt;
    }

    // One exchange, on the open connection when it leads to the same place
    // and on a new one otherwise.
    Awaitable<Outcome> exchange(const RequestUrl& url, const std::string& url_text, std::string body,
                                std::string_view content_type) {
        const auto deadline = Clock::now() + options.request_timeout;
        const auto ex = co_await asio::this_coro::executor;
        auto proxy = choose_proxy(url, proxies);
        if (!proxy) co_return Outcome::failed(Stage::BeforeHead, proxy.error().text());
        const bool forward = *proxy && !url.tls;  // plain http: the proxy is asked for the absolute URL

        PostRequest request{http::verb::post, forward ? url.absolute() : url.target, 11};
        request.set(http::field::host, url.host_field());
        request.set(http::field::content_type, content_type);
        request.set(http::field::accept, "*/*");
        if (forward && !(*proxy)->credentials.empty()) {
            request.set(http::field::proxy_authorization, basic_authorization((*proxy)->credentials));
        }
        request.body() = std::move(body);
        request.prepare_payload();

        std::string destination = std::string(url.tls ? "https://" : "http://") + url.authority();
        if (*proxy) destination += " via " + bracketed((*proxy)->host) + ":" + std::to_string((*proxy)->port);

        for (bool retried = false;; retried = true) {
            asio::execution_context* runtime = &asio::query(ex, asio::execution::context);
            const bool reused = peer == destination && context == runtime && (plain || tls);
            if (!reused) {
                close();
                auto connecting = connect(url, *proxy, deadline);
                if (auto failure = co_await std::move(connecting)) {
                    close();
                    co_return Outcome::failed(Stage::BeforeHead, std::move(*failure));
                }
                peer = destination;
                context = runtime;
            }
            auto transfer = tls ? transact(*tls, buffer, request, deadline, url_text, reused)
                                : transact(*plain, buffer, request, deadline, url_text, reused);
            Outcome outcome = co_await std::move(transfer);
            if (outcome.stage != Stage::Done || !outcome.keep_alive) close();
            buffer.shrink_to_fit();  // nothing is left in it between calls
            if (outcome.stale && !retried) continue;
            co_return outcome;
        }
    }
};

Result<std::shared_ptr<HttpConnection>> make_http_connection(std::string_view base_url, ClientOptions options) {
    auto connection = std::make_shared<HttpConnection>();
    connection->proxies = options.proxy_environment ? *options.proxy_environment
                                                    : read_proxy_environment([](const char* name) { return std::getenv(name); });
    // The system's certificates take memory once loaded: only an https
    // server needs them.
    if (url_scheme(base_url) == "https") {
        try {
            auto& context = connection->tls_context.emplace(ssl::context::tls_client);
            context.set_default_verify_paths();
            if (!options.extra_trusted_certificates.empty()) {
                context.add_certificate_authority(asio::buffer(options.extra_trusted_certificates));
            }
        } catch (const std::exception& e) {
            return Error(e.what()).context(std::string(BUILD_CONTEXT));
        }
    }
    connection->options = std::move(options);
    return connection;
}

Awaitable<Result<std::string>> http_post(std::shared_ptr<HttpConnection> connection, std::string url, std::string body,
                                         std::string_view content_type, PostContexts contexts) {
    auto parsed = parse_request_url(url);
    if (!parsed) co_return std::move(parsed).error().context(contexts.post);
    if (connection->busy) co_return Error("another call of this client is in progress").context(contexts.post);
    connection->busy = true;
    struct Release {
        HttpConnection& c;
        ~Release() { c.busy = false; }
    } release{*connection};
    auto exchange = connection->exchange(*parsed, url, std::move(body), content_type);
    Outcome outcome = co_await std::move(exchange);
    switch (outcome.stage) {
        case Stage::BeforeHead: co_return Error(outcome.cause).context(std::move(contexts.post));
        case Stage::ErrorStatus: co_return Error(outcome.cause).context(std::string(STATUS_CONTEXT));
        case Stage::Body: co_return Error(outcome.cause).context(std::move(contexts.read));
        case Stage::Done: break;
    }
    co_return std::move(outcome.body);
}

bool is_success_status(unsigned status) { return status >= 200 && status <= 299; }

std::string status_cause(unsigned status, std::string_view url) {
    const char* kind = status >= 400 && status <= 499   ? "client error"
                       : status >= 500 && status <= 599 ? "server error"
                       : status >= 300 && status <= 399 ? "redirection"
                       : status >= 100 && status <= 199 ? "informational"
                                                        : "outside the standard range";
    return "HTTP status " + std::string(kind) + " (" + std::to_string(status) + ") for url (" + std::string(url) + ")";
}

}  // namespace ruzurizura
