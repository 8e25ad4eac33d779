// A browser's remote agent on loopback, speaking as much WebDriver BiDi as
// the daemon uses, whose answers a test or bench scripts: Firefox's
// one-session limit (a session outlives its WebSocket until session.end),
// one top-level context "top" whose URL follows the navigations, the
// document check's answer, screenshots, windows beside the page; and the
// faults a browser has: silence, a page whose script runs on, a page that
// never loads, a refused page, a slow start, replies of odd shapes, and the
// browser's end and a new start (its lives). What it was sent is recorded,
// and a hook sees every command as it is answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ws_test_server.hpp"

namespace kiosk_test {

// What the browser holds and how it behaves; under the browser's lock
// (ScriptedBrowser::with). A test changes it between its steps.
struct BrowserScript {
    bool session_active = false;
    std::string current = "about:blank";  // what the top-level context holds
    std::string error_document;           // the browser's error page shown in its place
    // What the page's own script makes document.documentURI say in its
    // realm (empty: the truth); a sandbox realm sees the truth.
    std::string page_claims;
    // The document URIs the next checks find, one each, before the above
    // apply again.
    std::deque<std::string> documents;
    // Windows and tabs beside "top", by id and URL.
    std::vector<std::pair<std::string, std::string>> others;

    bool silent = false;         // answer nothing at all (a hung browser)
    bool hold_tree = false;      // answer getTree only when the next message comes
    bool script_silent = false;  // leave script.evaluate unanswered (a page whose script runs on)
    bool loads_forever = false;  // leave browsingContext.navigate unanswered, answer the rest
    // The next session.new is answered this late, the messages after it
    // waiting (a browser still starting on a busy machine).
    std::chrono::milliseconds session_delay{0};
    // Results given in place of the usual ones, each once, by what the
    // command is for (ScriptedBrowser::command_key).
    std::map<std::string, std::deque<nlohmann::json>> odd_results;

    // Recorded (ScriptedBrowser::Options::record), in order: every
    // command's method, the navigations asked for, the contexts captured
    // and the ones closed.
    std::vector<std::string> methods;
    std::vector<std::string> urls;
    std::vector<std::string> captures;
    std::vector<std::string> closed;
};

// One command the browser has read, as the hook sees it.
struct BrowserCommand {
    const nlohmann::json& message;
    const std::string& key;  // ScriptedBrowser::command_key
    std::chrono::steady_clock::time_point arrived;
    // The reply about to be sent; null when none goes (yet).
    const nlohmann::json* reply;
};

class ScriptedBrowser {
public:
    struct Options {
        // Where it listens on 127.0.0.1 (0: any free port). Servers of a
        // test's own may serve connections with it too (handler()).
        std::uint16_t port = 0;
        // Whether the messages, methods and URLs are kept; off for a
        // browser that a bench weighs in its own process.
        bool record = true;
        std::string session_id = "s";
        // A screenshot's data, base64 ("\x89PNG\r\n\x1a\n" and "pic").
        std::string screenshot = "iVBORw0KGgpwaWM=";
        // Navigations refused with NS_ERROR_UNKNOWN_HOST.
        std::set<std::string> refused_pages;
        // Pages that the context holds at once but whose navigation is
        // answered late, just before the reply to the next message.
        std::set<std::string> slow_pages;
        // Called for each command read, under the browser's lock, once its
        // reply is made; it may change the script (the next commands see
        // the change). It must not call the browser.
        std::function<void(const BrowserCommand&, BrowserScript&)> on_command;
    };

    ScriptedBrowser() : ScriptedBrowser(Options{}) {}
    explicit ScriptedBrowser(Options options);

    std::uint16_t port() const { return server_->port(); }
    int connections() { return server_->connections(); }
    std::vector<std::string> received() { return server_->received(); }
    std::vector<std::string> methods() { return server_->methods(); }

    // Runs `f` on the script under the browser's lock; its result.
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(shared_->mutex);
        return f(shared_->script);
    }

    // A new browser: the connections to the last one are closed, no
    // session, a blank tab, answering. Messages still coming on an earlier
    // browser's connection are left unanswered.
    void begin_life();
    // No browser: its connections are closed, and upgrades refused.
    void end_life();

    // The browser's side of one connection; for a test's own server that
    // hands some connections to the browser.
    WsTestServer::Handler handler();
    boost::asio::awaitable<void> serve(WsPeer& peer);

    // What a command is for: getTree when a session is set up ("session
    // tree"), at a watchdog check ("watchdog tree") or for the context
    // alone ("context tree"); the reading of the document's URI
    // ("document"); else its method.
    static std::string command_key(const nlohmann::json& message);

private:
    struct Shared {
        explicit Shared(Options o) : options(std::move(o)) {}
        std::mutex mutex;
        BrowserScript script;
        const Options options;
        // The browser's lives: connections of an earlier one get no answer.
        std::uint64_t life = 0;
        bool up = true;
        // The connections open now, by number, each with its server's
        // thread, the only one that touches its peer.
        struct Open {
            WsPeer* peer;
            boost::asio::any_io_executor server_thread;
        };
        std::uint64_t next_connection = 0;
        std::map<std::uint64_t, Open> open;
    };
    static boost::asio::awaitable<void> serve_on(std::shared_ptr<Shared> shared, WsPeer& peer);
    void close_connections();

    std::shared_ptr<Shared> shared_;
    std::unique_ptr<WsTestServer> server_;
};

}  // namespace kiosk_test
