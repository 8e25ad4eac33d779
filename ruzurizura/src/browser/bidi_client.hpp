// WebDriver BiDi client: one WebSocket connection to Firefox's remote agent,
// one BiDi session and one top-level browsing context.
//
// The message rules (what the client writes, which incoming message settles
// a command) are plain functions in bidi_message.hpp so they can be checked
// without a socket; BidiClient is the thin coroutine layer around them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser/bidi_message.hpp"
#include "error.hpp"
#include "task.hpp"

namespace ruzurizura {

// Firefox's remote agent listens here (it is also on the browser's command line).
inline constexpr std::uint16_t REMOTE_DEBUGGING_PORT = 9222;

namespace detail {
struct BidiConnection;
}

// The context of every error of a session that was not made: the browser
// refused it (it holds another one) or the connection failed on the way.
inline constexpr std::string_view SESSION_NEW_FAILED = "session.new failed";
bool is_session_refusal(const kiosk_runtime::Error& error);

// Asked once a TCP connection to the remote agent is open, before the
// WebSocket upgrade and session.new: an error leaves the endpoint unused (the connection is closed and connect
// returns that error, without retrying).
using EndpointCheck = std::function<kiosk_runtime::Status()>;

class BidiClient {
public:
    // Connects to ws://127.0.0.1:{port}/session, retrying every 250 ms with a
    // WARN line per failed attempt and never giving up by itself (the caller
    // bounds it), then opens the session and finds the top-level context.
    static kiosk_runtime::Awaitable<kiosk_runtime::Result<BidiClient>> connect(std::uint16_t port);
    // The same, keeping the client in `setting_up` from the moment its socket
    // is open until it is ready or has failed. A caller whose deadline cuts
    // the set-up short thus still holds the connection, and with it a session
    // that `session.new` may already have made. A client found there whose
    // `session.new` is unanswered is taken up again: the set-up waits on for
    // that answer rather than open a second connection. Each new connection
    // passes `check` (when given) before anything is sent on it.
    static kiosk_runtime::Awaitable<kiosk_runtime::Result<BidiClient>> connect(std::uint16_t port,
                                                                          std::optional<BidiClient>& setting_up,
                                                                          const EndpointCheck& check = {});

    BidiClient(BidiClient&&) noexcept;
    BidiClient& operator=(BidiClient&&) noexcept;
    // Closes the connection at once: no close message, no BiDi command.
    ~BidiClient();

    // Sends one command and reads until its response; pings are answered
    // on the way. Returns the response's "result". A message over
    // `reply_max_bytes` read meanwhile fails the command and the connection.
    kiosk_runtime::Awaitable<kiosk_runtime::Result<nlohmann::json>> send_command(
        std::string_view method, const nlohmann::json& params, std::size_t reply_max_bytes = BIDI_MESSAGE_MAX_BYTES);
    // Shows `url` in the top-level context and waits until it has loaded.
    kiosk_runtime::Awaitable<kiosk_runtime::Status> navigate(const std::string& url);
    // Sets one attribute of the element with `element_id`; a missing element
    // is not detected (the page's exception comes back as a success).
    kiosk_runtime::Awaitable<kiosk_runtime::Status> set_attribute(const std::string& element_id,
                                                              const std::string& attribute,
                                                              const std::string& value);
    // Sends `session.end`. Firefox keeps a session after its WebSocket closes
    // and admits only one, so a client that is dropped while the browser
    // lives must end its session first or no new one can be made. A client
    // whose set-up was cut short while `session.new` went unanswered first
    // waits for that answer (a refusal, which leaves nothing to end, is
    // returned as the error).
    kiosk_runtime::Awaitable<kiosk_runtime::Status> end_session();
    // Waits until the top-level context's document has loaded (at once if
    // it has), without loading it again.
    kiosk_runtime::Awaitable<kiosk_runtime::Status> wait_for_load();
    // The URI of the document the top-level context shows: the browser's
    // own error page has one of its own ("about:neterror?..."), while the
    // context's URL stays the one that failed.
    kiosk_runtime::Awaitable<kiosk_runtime::Result<std::string>> document_uri();

    // False once the transport failed (send or read error, close, end of
    // stream): nothing more can be said over this connection.
    bool connection_usable() const { return usable_; }
    // True once a message over its command's limit failed the connection.
    bool answer_over_limit() const { return over_limit_; }
    // True while the `session.new` this client sent right after its WebSocket
    // opened is unanswered.
    bool session_pending() const { return session_request_.has_value(); }
    // When its WebSocket was open (and its session.new sent).
    std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
    const std::string& context_id() const { return context_id_; }
    // The URL the top-level context held when the session was set up; empty
    // once any other command has been sent since.
    const std::string& url_at_connect() const { return url_at_connect_; }
    std::uint64_t next_id() const { return next_id_; }

private:
    explicit BidiClient(std::shared_ptr<detail::BidiConnection> conn);
    void close();
    // send_command's halves: the write, which returns the command's id, and
    // the reads until the answer with that id.
    kiosk_runtime::Awaitable<kiosk_runtime::Result<std::uint64_t>> write_command(std::string_view method,
                                                                            const nlohmann::json& params);
    kiosk_runtime::Awaitable<kiosk_runtime::Result<nlohmann::json>> read_reply(std::uint64_t id,
                                                                          std::string_view method,
                                                                          std::size_t max_bytes);

    std::shared_ptr<detail::BidiConnection> conn_;
    std::string context_id_;
    std::string url_at_connect_;
    std::uint64_t next_id_ = 1;
    std::optional<std::uint64_t> session_request_;
    std::chrono::steady_clock::time_point opened_at_{};
    bool usable_ = true;
    bool over_limit_ = false;
};

}  // namespace ruzurizura
