/*
 * Answers browser commands arriving over WebSocket from a scripted state. The constructor starts a
 * server whose handler runs one coroutine per connection; the coroutine registers the connection,
 * then reads a message, builds the reply under the lock and sends it with the lock released.
 * Connections share the script, so a session opened on one is still active on the next. Starting
 * or ending a life raises a counter that each connection compares with the value it saw on
 * opening, then posts the closing of open connections to their own executors.
 */
#include "scripted_browser.hpp"

#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kiosk_test {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Leaves out the id: a reply sent at once gets it just before sending, a held one where it is
// stored.
json success(json result) { return {{"type", "success"}, {"result", std::move(result)}}; }

const json NO_PARAMS = json::object();

}  // namespace

ScriptedBrowser::ScriptedBrowser(Options options) : shared_(std::make_shared<Shared>(std::move(options))) {
    // Between two browsers nothing takes the debugging port's upgrade.
    server_ = std::make_unique<WsTestServer>(handler(), shared_->options.port, shared_->options.record,
                                             [shared = shared_] {
                                                 std::lock_guard lock(shared->mutex);
                                                 return shared->up;
                                             });
}

// Needs an object whose method, if present, is a string, since value() throws on another type;
// serve_on checks this first. For getTree, root wins over maxDepth: parameters with both give
// "context tree", maxDepth alone gives "watchdog tree".
std::string ScriptedBrowser::command_key(const json& message) {
    const std::string method = message.value("method", "");
    const json& params = message.contains("params") ? message["params"] : NO_PARAMS;
    if (method == "browsingContext.getTree")
        return params.contains("root") ? "context tree" : params.contains("maxDepth") ? "watchdog tree" : "session tree";
    if (method == "script.evaluate" && params.value("expression", "") == "document.documentURI") return "document";
    return method;
}

WsTestServer::Handler ScriptedBrowser::handler() {
    // Captures the shared state and not `this`, so a handler given to another server stays valid
    // after this object is gone.
    return [shared = shared_](WsPeer& peer) { return serve_on(shared, peer); };
}

asio::awaitable<void> ScriptedBrowser::serve(WsPeer& peer) { return serve_on(shared_, peer); }

// Resets the session, the page and `silent`; other script settings, such as queued documents or
// `hold_tree`, carry over into the new life. The lock is released before close_connections, which
// takes the same non-recursive mutex.
void ScriptedBrowser::begin_life() {
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->life;
        shared_->up = true;
        auto& s = shared_->script;
        s.session_active = false;
        s.current = "about:blank";
        s.error_document.clear();
        s.silent = false;
    }
    close_connections();
}

void ScriptedBrowser::end_life() {
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->life;
        shared_->up = false;
    }
    close_connections();
}

void ScriptedBrowser::close_connections() {
    std::vector<std::pair<std::uint64_t, asio::any_io_executor>> open;
    {
        std::lock_guard lock(shared_->mutex);
        // Copies the number and executor, not the peer pointer, because the peer may be gone by
        // the time the posted work runs. Numbers are never reused, so a failed lookup there means
        // that the connection has ended.
        for (const auto& [number, connection] : shared_->open) open.emplace_back(number, connection.server_thread);
    }
    // On the server's thread, and only if the connection is still open
    // there (then its peer still exists).
    for (const auto& [number, server_thread] : open)
        asio::post(server_thread, [shared = shared_, number = number] {
            std::lock_guard lock(shared->mutex);
            if (auto it = shared->open.find(number); it != shared->open.end()) it->second.peer->drop();
        });
}

asio::awaitable<void> ScriptedBrowser::serve_on(std::shared_ptr<Shared> shared, WsPeer& peer) {
    std::uint64_t number = 0, life = 0;
    {
        std::lock_guard lock(shared->mutex);
        // Between two browsers nothing listens on the debugging port.
        if (!shared->up) co_return;
        number = shared->next_connection++;
        life = shared->life;
        shared->open.emplace(number, Shared::Open{&peer, peer.ws.get_executor()});
    }
    // Unregisters the connection on every way out of the coroutine, exceptions included, so that
    // `open` keeps no pointer to a finished peer.
    struct Closed {
        Shared& shared;
        std::uint64_t number;
        ~Closed() {
            std::lock_guard lock(shared.mutex);
            shared.open.erase(number);
        }
    } closed{*shared, number};
    const Options& options = shared->options;

    // A reply held back until the next message. With `hold_tree` set, a getTree with id 5 is
    // answered when id 6 arrives, before 6 is handled. If the connection ends first, the held
    // reply is dropped.
    std::optional<json> late;
    for (;;) {
        auto text = co_await peer.recv_text();
        if (!text) break;
        const auto arrived = std::chrono::steady_clock::now();
        // With exceptions off, bad JSON gives a discarded value, which is not an object and so is
        // skipped below.
        const json message = json::parse(*text, nullptr, false);
        if (late) {
            const json held = std::move(*late);
            late.reset();
            co_await peer.send(held);
        }
        if (!message.is_object() || !message.contains("id") || !message.value("method", json()).is_string()) continue;
        const std::string method = message["method"].get<std::string>();
        const std::string key = command_key(message);
        const json& params = message.contains("params") ? message["params"] : NO_PARAMS;
        if (method == "session.new") {
            std::chrono::milliseconds delay;
            {
                std::lock_guard lock(shared->mutex);
                // Taking the delay also zeroes it, so it applies to one session.new. The wait
                // comes after the lock is released, so other connections go on meanwhile.
                delay = std::exchange(shared->script.session_delay, std::chrono::milliseconds{0});
            }
            if (delay.count() > 0) {
                asio::steady_timer starting(co_await asio::this_coro::executor, delay);
                co_await starting.async_wait(asio::use_awaitable);
            }
        }
        json reply;
        {
            std::lock_guard lock(shared->mutex);
            BrowserScript& s = shared->script;
            // Tells the hook that no reply goes now. Call it with the lock held, since it hands
            // over the script.
            const auto unanswered = [&] {
                if (options.on_command) options.on_command(BrowserCommand{message, key, arrived, nullptr}, s);
            };
            if (options.record) s.methods.push_back(method);
            // Checked after the session delay, so a life that changed during the wait also leaves
            // the command unanswered. The method has been recorded by then.
            if (s.silent || life != shared->life) {
                unanswered();
                continue;
            }
            if (method == "session.new") {
                if (s.session_active) {
                    reply = {{"type", "error"},
                             {"error", "session not created"},
                             {"message", "Maximum number of active sessions"}};
                } else {
                    s.session_active = true;
                    reply = success({{"sessionId", options.session_id}, {"capabilities", json::object()}});
                }
            } else if (method == "session.end") {
                s.session_active = false;
                reply = success(json::object());
            } else if (method == "browsingContext.getTree") {
                json contexts = json::array({{{"context", "top"}, {"url", s.current}, {"children", json::array()}}});
                if (!params.contains("root"))
                    for (const auto& [id, url] : s.others)
                        contexts.push_back({{"context", id}, {"url", url}, {"children", json::array()}});
                reply = success({{"contexts", contexts}});
                if (s.hold_tree) {
                    // The `continue` below skips the common ending, so the id is set here, and a
                    // held tree uses up no odd result.
                    late = reply;
                    (*late)["id"] = message["id"];
                    unanswered();
                    continue;
                }
            } else if (method == "browsingContext.navigate") {
                const std::string url = params.value("url", "");
                if (options.record) s.urls.push_back(url);
                // Comes before any change to `current`, so the context keeps its old URL, whereas
                // a slow page is held at once and just answered late.
                if (s.loads_forever) {
                    unanswered();
                    continue;
                }
                if (options.slow_pages.contains(url)) {
                    s.current = url;
                    late = success({{"navigation", "n"}, {"url", url}});
                    (*late)["id"] = message["id"];
                    unanswered();
                    continue;
                }
                if (options.refused_pages.contains(url)) {
                    reply = {{"type", "error"}, {"error", "unknown error"}, {"message", "NS_ERROR_UNKNOWN_HOST"}};
                } else {
                    s.current = url;
                    s.error_document.clear();
                    reply = success({{"navigation", "n"}, {"url", url}});
                }
            } else if (method == "script.evaluate" && s.script_silent) {
                unanswered();
                continue;
            } else if (key == "document") {
                // Queued documents win, then the page's claim unless the target names a sandbox,
                // then the error page, then `current`. With `current` "a" and a claim of "b", a
                // sandboxed check reads "a" and a plain one "b".
                std::string document = s.error_document.empty() ? s.current : s.error_document;
                if (!s.documents.empty()) {
                    document = s.documents.front();
                    s.documents.pop_front();
                } else if (!s.page_claims.empty() && !params.value("target", json::object()).contains("sandbox")) {
                    document = s.page_claims;
                }
                // The outer success is the command's, the inner one the script's own outcome.
                reply = success({{"type", "success"}, {"result", {{"type", "string"}, {"value", document}}}});
            } else if (method == "browsingContext.close") {
                const std::string id = params.value("context", "");
                if (options.record) s.closed.push_back(id);
                std::erase_if(s.others, [&id](const auto& other) { return other.first == id; });
                reply = success(json::object());
            } else if (method == "browsingContext.captureScreenshot") {
                if (options.record) s.captures.push_back(params.value("context", ""));
                reply = success({{"data", options.screenshot}});
            } else {
                reply = success({{"type", "success"}, {"result", {{"type", "undefined"}}}});
            }
            // Replaces the reply after the branch has run, so its effects stay: a session.new with
            // an odd result still makes the session active.
            if (auto odd = s.odd_results.find(key); odd != s.odd_results.end() && !odd->second.empty()) {
                reply = success(odd->second.front());
                odd->second.pop_front();
            }
            // The hook sees the final result, but without the id, which is added after the lock is
            // released.
            if (options.on_command) options.on_command(BrowserCommand{message, key, arrived, &reply}, s);
        }
        reply["id"] = message["id"];
        co_await peer.send(reply);
    }
}

}  // namespace kiosk_test
