#include "browser/bidi_client.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "browser/bidi_replies.hpp"
#include "log.hpp"
#include "text.hpp"
#include "server/url_rules.hpp"

namespace ruzurizura {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using kiosk_runtime::Awaitable;
using kiosk_runtime::stop_requested;
using kiosk_runtime::Error;
using kiosk_runtime::Result;
using kiosk_runtime::Status;
using nlohmann::json;

const auto bidi_client_log = kiosk_runtime::log::module_logger("ruzurizura::bidi_client");

constexpr std::chrono::milliseconds CONNECT_RETRY_PAUSE{250};
// After a large message the read buffer gives its memory back down to this.
constexpr std::size_t READ_BUFFER_KEPT_BYTES = 64 * 1024;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// What one read of the socket produced.
struct ReadOutcome {
    boost::system::error_code ec;
    bool text = false;
    std::string data;
};

std::string render_close(const websocket::close_reason& reason) {
    if (reason.code == websocket::close_code::none) return "None";
    return fmt::format("code {}, reason {}", static_cast<unsigned>(reason.code),
                       kiosk_runtime::quote_escaped(std::string_view(reason.reason.data(), reason.reason.size())));
}

}  // namespace

namespace detail {

// The socket and the read in progress on it. A read is never cancelled:
// when the caller's deadline abandons a command, its read stays pending and
// the next command picks up what it brings (a late response, skipped by id).
// Cancelling it instead would leave the WebSocket stream unusable.
struct BidiConnection {
    explicit BidiConnection(kiosk_runtime::Executor ex) : ws(ex), waker(ex) {}

    websocket::stream<asio::ip::tcp::socket> ws;
    beast::flat_buffer buffer;
    bool reading = false;
    std::optional<ReadOutcome> outcome;
    kiosk_runtime::Waker waker;
};

}  // namespace detail

namespace {

// The next message from the socket; starts a read unless one is pending.
Awaitable<ReadOutcome> next_message(std::shared_ptr<detail::BidiConnection> conn) {
    if (!conn->reading && !conn->outcome) {
        conn->reading = true;
        asio::co_spawn(
            conn->ws.get_executor(),
            [conn]() -> Awaitable<void> {
                auto [ec, size] = co_await conn->ws.async_read(conn->buffer, as_result);
                (void)size;
                ReadOutcome out{ec, conn->ws.got_text(), {}};
                // Nothing may escape a detached reader: a copy that fails
                // for want of memory becomes a failed read.
                try {
                    out.data = beast::buffers_to_string(conn->buffer.data());
                } catch (const std::bad_alloc&) {
                    out.ec = make_error_code(boost::system::errc::not_enough_memory);
                }
                conn->buffer.consume(conn->buffer.size());
                if (conn->buffer.capacity() > READ_BUFFER_KEPT_BYTES) conn->buffer.shrink_to_fit();
                conn->reading = false;
                conn->outcome = std::move(out);
                conn->waker.wake();
            },
            asio::detached);
    }
    while (!conn->outcome) co_await conn->waker.wait();
    ReadOutcome out = std::move(*conn->outcome);
    conn->outcome.reset();
    co_return out;
}

// One connection attempt's first half: the TCP connection.
Awaitable<boost::system::error_code> connect_socket(detail::BidiConnection& conn, std::uint16_t port) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    auto [connect_ec] = co_await conn.ws.next_layer().async_connect(endpoint, as_result);
    co_return connect_ec;
}

// Its second half: the plain WebSocket upgrade.
Awaitable<boost::system::error_code> upgrade_socket(detail::BidiConnection& conn, std::uint16_t port) {
    // A larger message fails the read (message_too_big) before it is kept.
    conn.ws.read_message_max(BIDI_MESSAGE_MAX_BYTES);
    // The request carries only what the standard requires: no Origin, no
    // subprotocol, and no product header either.
    conn.ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(boost::beast::http::field::user_agent); }));
    auto [handshake_ec] = co_await conn.ws.async_handshake(fmt::format("127.0.0.1:{}", port), "/session", as_result);
    co_return handshake_ec;
}

}  // namespace

BidiClient::BidiClient(std::shared_ptr<detail::BidiConnection> conn) : conn_(std::move(conn)) {}

BidiClient::BidiClient(BidiClient&& other) noexcept
    : conn_(std::move(other.conn_)),
      context_id_(std::move(other.context_id_)),
      url_at_connect_(std::move(other.url_at_connect_)),
      next_id_(other.next_id_),
      session_request_(other.session_request_),
      opened_at_(other.opened_at_),
      usable_(other.usable_),
      over_limit_(other.over_limit_) {}

BidiClient& BidiClient::operator=(BidiClient&& other) noexcept {
    if (this != &other) {
        close();
        conn_ = std::move(other.conn_);
        context_id_ = std::move(other.context_id_);
        url_at_connect_ = std::move(other.url_at_connect_);
        next_id_ = other.next_id_;
        session_request_ = other.session_request_;
        opened_at_ = other.opened_at_;
        usable_ = other.usable_;
        over_limit_ = other.over_limit_;
    }
    return *this;
}

BidiClient::~BidiClient() { close(); }

void BidiClient::close() {
    if (!conn_) return;
    // Closing the socket also ends a read that is still pending.
    boost::system::error_code ignored;
    conn_->ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    conn_->ws.next_layer().close(ignored);
    conn_.reset();
}

Awaitable<Result<BidiClient>> BidiClient::connect(std::uint16_t port) {
    std::optional<BidiClient> setting_up;
    co_return co_await connect(port, setting_up);
}

Awaitable<Result<BidiClient>> BidiClient::connect(std::uint16_t port, std::optional<BidiClient>& setting_up,
                                                  const EndpointCheck& check) {
    // A connection whose session.new is still unanswered is the one to wait
    // on: a second one meanwhile would be refused, and the session the first
    // makes would be left behind.
    if (setting_up && !(setting_up->session_pending() && setting_up->connection_usable())) setting_up.reset();
    if (!setting_up) {
        const std::string url = fmt::format("ws://127.0.0.1:{}/session", port);
        auto ex = co_await asio::this_coro::executor;
        std::shared_ptr<detail::BidiConnection> conn;
        for (;;) {
            conn = std::make_shared<detail::BidiConnection>(ex);
            auto ec = co_await connect_socket(*conn, port);
            // Whoever listens gets not even the upgrade request unless it
            // passes the check.
            if (!ec && check) {
                if (auto trusted = check(); !trusted) co_return std::move(trusted).error();
            }
            if (!ec) ec = co_await upgrade_socket(*conn, port);
            if (!ec) break;
            if (co_await stop_requested()) co_return Error(ec.message()).context(fmt::format("connecting to {}", url));
            KLOG_WARN(bidi_client_log, "failed to connect to Firefox BiDi: {}", ec.message());
            conn.reset();
            co_await kiosk_runtime::sleep_for(CONNECT_RETRY_PAUSE);
        }
        setting_up.emplace(BidiClient(std::move(conn)));
        setting_up->opened_at_ = std::chrono::steady_clock::now();
        // Built outside the co_await: g++ 12 cannot keep an initializer
        // list alive across a suspension point.
        const json session_params = {{"capabilities", json::object()}};
        auto request = co_await setting_up->write_command("session.new", session_params);
        if (!request) {
            setting_up.reset();
            co_return std::move(request).error().context(std::string(SESSION_NEW_FAILED));
        }
        // Until its answer is read, whoever gives the client up must wait
        // for it (see end_session).
        setting_up->session_request_ = *request;
    }
    BidiClient& client = *setting_up;
    auto session = co_await client.read_reply(*client.session_request_, "session.new", BIDI_MESSAGE_MAX_BYTES);
    client.session_request_.reset();
    if (!session) {
        setting_up.reset();
        co_return std::move(session).error().context(std::string(SESSION_NEW_FAILED));
    }

    auto tree = co_await client.send_command("browsingContext.getTree", json::object());
    auto context = tree ? read_session_context(*tree)
                        : Result<TopLevelContext>(std::move(tree).error().context("browsingContext.getTree failed"));
    if (!context) {
        // The session exists by now; leave none behind that would keep the
        // browser from accepting the next one.
        if (client.connection_usable() && !co_await stop_requested()) (void)co_await client.end_session();
        setting_up.reset();
        co_return std::move(context).error();
    }
    client.context_id_ = std::move(context->id);
    client.url_at_connect_ = std::move(context->url);
    BidiClient ready = std::move(client);
    setting_up.reset();
    co_return ready;
}

Awaitable<Result<json>> BidiClient::send_command(std::string_view method, const json& params,
                                                 std::size_t reply_max_bytes) {
    auto id = co_await write_command(method, params);
    if (!id) co_return std::move(id).error();
    co_return co_await read_reply(*id, method, reply_max_bytes);
}

Awaitable<Result<std::uint64_t>> BidiClient::write_command(std::string_view method, const json& params) {
    if (!conn_) co_return Error("BiDi connection is closed").context(fmt::format("failed to send BiDi command {}", method));
    const std::uint64_t id = next_id_++;
    url_at_connect_.clear();
    const std::string text = encode_bidi_command(id, method, params);
    auto conn = conn_;
    conn->ws.text(true);
    auto [write_ec, written] = co_await conn->ws.async_write(asio::buffer(text), as_result);
    (void)written;
    if (write_ec) {
        usable_ = false;
        co_return Error(write_ec.message()).context(fmt::format("failed to send BiDi command {}", method));
    }
    co_return id;
}

Awaitable<Result<json>> BidiClient::read_reply(std::uint64_t id, std::string_view method, std::size_t max_bytes) {
    if (!conn_) co_return Error("BiDi connection is closed").context(fmt::format("failed to read the answer to {}", method));
    auto conn = conn_;
    // The stream checks the limit as each frame arrives, so a read already
    // under way takes this command's limit too; the next command sets its own.
    conn->ws.read_message_max(max_bytes);
    for (;;) {
        ReadOutcome message = co_await next_message(conn);
        if (message.ec == websocket::error::closed) {
            usable_ = false;
            co_return Error(fmt::format("BiDi socket closed: {}", render_close(conn->ws.reason())));
        }
        if (message.ec == asio::error::eof || message.ec == beast::http::error::end_of_stream) {
            usable_ = false;
            co_return Error(fmt::format("BiDi socket closed while waiting for {}", method));
        }
        if (message.ec == websocket::error::message_too_big) {
            // The stream has failed the connection by now.
            usable_ = false;
            over_limit_ = true;
            co_return Error(fmt::format("message over the limit of {} bytes", max_bytes))
                .context("failed to parse BiDi JSON message");
        }
        if (message.ec) {
            usable_ = false;
            co_return Error(message.ec.message()).context("failed to read BiDi message");
        }
        if (auto settled = settle_bidi_message(message.text, message.data, id, method, max_bytes))
            co_return std::move(*settled);
    }
}

Awaitable<Status> BidiClient::navigate(const std::string& url) {
    auto result = co_await send_command("browsingContext.navigate", navigate_params(context_id_, url));
    if (!result)
        co_return std::move(result).error().context(
            fmt::format("failed to navigate Firefox to {}", without_credentials(url)));
    co_return Status{};
}

Awaitable<Status> BidiClient::set_attribute(const std::string& element_id, const std::string& attribute,
                                            const std::string& value) {
    auto result =
        co_await send_command("script.callFunction", set_attribute_params(context_id_, element_id, attribute, value));
    if (!result) co_return std::move(result).error().context("failed to set DOM attribute");
    co_return Status{};
}

Awaitable<Status> BidiClient::wait_for_load() {
    auto result = co_await send_command("script.evaluate", wait_for_load_params(context_id_));
    if (!result) co_return std::move(result).error().context("failed to wait for the page's load");
    co_return Status{};
}

Awaitable<Result<std::string>> BidiClient::document_uri() {
    auto result = co_await send_command("script.evaluate", document_uri_params(context_id_));
    if (!result) co_return std::move(result).error().context("failed to read the document's URI");
    co_return read_document_uri(*result);
}

Awaitable<Status> BidiClient::end_session() {
    if (session_request_) {
        // Firefox makes the session after the answer to a session.end sent
        // meanwhile, and keeps it once the socket closes; so the answer to
        // session.new comes first. A refusal leaves nothing to end.
        const std::uint64_t id = *session_request_;
        auto made = co_await read_reply(id, "session.new", BIDI_MESSAGE_MAX_BYTES);
        session_request_.reset();
        if (!made) co_return std::move(made).error().context(std::string(SESSION_NEW_FAILED));
    }
    auto result = co_await send_command("session.end", json::object());
    if (!result) co_return std::move(result).error().context("session.end failed");
    co_return Status{};
}

bool is_session_refusal(const kiosk_runtime::Error& error) {
    const auto& chain = error.chain();
    return std::find(chain.begin(), chain.end(), SESSION_NEW_FAILED) != chain.end();
}

}  // namespace ruzurizura
