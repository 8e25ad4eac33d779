// test-labels: unit;threads
// The BiDi client against a scripted WebSocket server on loopback.
#include "browser/bidi_client.hpp"

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "refused_port.hpp"
#include "task.hpp"
#include "wait_until.hpp"
#include "ws_test_server.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using kiosk_test::WsPeer;
using kiosk_test::WsTestServer;
using nlohmann::json;
using ruzurizura::BidiClient;

// One thing the server does on its turn.
struct Step {
    enum Kind { Expect, Text, Binary, Ping, Close, CloseWithoutFrame, Drop } kind;
    std::string payload;
};

asio::awaitable<void> play(WsPeer& peer, std::vector<Step> steps) {
    for (const auto& step : steps) {
        switch (step.kind) {
            case Step::Expect:
                if (!co_await peer.recv_text()) co_return;
                break;
            case Step::Text: co_await peer.send_text(step.payload); break;
            case Step::Binary: co_await peer.send_binary(step.payload); break;
            case Step::Ping: co_await peer.ping(step.payload); break;
            case Step::Close: co_await peer.close(websocket::close_reason(websocket::close_code::normal, step.payload)); break;
            case Step::CloseWithoutFrame: co_await peer.close(websocket::close_reason()); break;
            case Step::Drop: peer.drop(); co_return;
        }
    }
    // Keep reading until the client goes, so nothing is cut short.
    while (co_await peer.recv_text()) {
    }
}

// What Firefox answers to a fresh connection: a session and one context.
std::vector<Step> session_setup(const std::string& tree = R"({"contexts":[{"context":"ctx-1","children":[]}]})") {
    return {{Step::Expect, ""},
            {Step::Text, R"({"id":1,"type":"success","result":{"sessionId":"s","capabilities":{}}})"},
            {Step::Expect, ""},
            {Step::Text, R"({"id":2,"type":"success","result":)" + tree + "}"}};
}

std::vector<Step> concat(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

WsTestServer::Handler script(std::vector<Step> steps) {
    return [steps](WsPeer& peer) { return play(peer, steps); };
}

class BidiClientTest : public ::testing::Test {
protected:
    kiosk_runtime::Runtime runtime{2, 2};
    kiosk_test::LogCapture capture{"debug"};
};

struct CommandCase {
    const char* name;
    std::vector<Step> steps;  // after the session set-up, while "test.run" (id 3) is in flight
    std::optional<json> result;
    std::string error;  // whole chain when no result is expected
};

const std::string SUCCESS_3 = R"({"id":3,"type":"success","result":{"ok":3}})";

std::vector<CommandCase> command_cases() {
    return {
        {"event before the response", {{Step::Expect, ""}, {Step::Text, R"({"type":"event","method":"log.entryAdded","params":{}})"}, {Step::Text, SUCCESS_3}}, json{{"ok", 3}}, ""},
        {"string id is not the response", {{Step::Expect, ""}, {Step::Text, R"({"id":"3","type":"success","result":"wrong"})"}, {Step::Text, SUCCESS_3}}, json{{"ok", 3}}, ""},
        {"foreign and negative ids are skipped", {{Step::Expect, ""}, {Step::Text, R"({"id":2,"type":"error"})"}, {Step::Text, R"({"id":-3,"type":"error"})"}, {Step::Text, R"({"id":3.0,"type":"error"})"}, {Step::Text, SUCCESS_3}}, json{{"ok", 3}}, ""},
        {"non-object JSON is skipped", {{Step::Expect, ""}, {Step::Text, "[3]"}, {Step::Text, SUCCESS_3}}, json{{"ok", 3}}, ""},
        {"ping mid-command", {{Step::Expect, ""}, {Step::Ping, "are-you-there"}, {Step::Text, SUCCESS_3}}, json{{"ok", 3}}, ""},
        {"binary UTF-8 is text", {{Step::Expect, ""}, {Step::Binary, R"({"id":3,"type":"success","result":"gr\u00fc\u00dfe"})"}}, json("gr\u00fc\u00dfe"), ""},
        {"binary not UTF-8", {{Step::Expect, ""}, {Step::Binary, std::string("{\"id\":3,\xff}")}}, std::nullopt, "received non-UTF8 binary BiDi message: invalid UTF-8 at byte 8"},
        {"non-JSON text ends the command", {{Step::Expect, ""}, {Step::Text, "not json"}, {Step::Text, SUCCESS_3}}, std::nullopt, "failed to parse BiDi JSON message: "},
        {"close with a frame", {{Step::Expect, ""}, {Step::Close, "going away"}}, std::nullopt, "BiDi socket closed: code 1000, reason \"going away\""},
        {"close without a frame", {{Step::Expect, ""}, {Step::CloseWithoutFrame, ""}}, std::nullopt, "BiDi socket closed: None"},
        {"end of stream", {{Step::Expect, ""}, {Step::Drop, ""}}, std::nullopt, "BiDi socket closed while waiting for test.run"},
        {"error response", {{Step::Expect, ""}, {Step::Text, R"({"id":3,"type":"error","error":"no such frame","message":"gone"})"}}, std::nullopt, "BiDi command test.run failed: no such frame: gone"},
        {"error response without members", {{Step::Expect, ""}, {Step::Text, R"({"id":3,"type":"error","error":7})"}}, std::nullopt, "BiDi command test.run failed: unknown error: no message"},
        {"success without result", {{Step::Expect, ""}, {Step::Text, R"({"id":3,"type":"success"})"}}, std::nullopt, "BiDi success response missing result"},
        {"success with null result", {{Step::Expect, ""}, {Step::Text, R"({"id":3,"type":"success","result":null})"}}, json(nullptr), ""},
        {"event type with the command's id", {{Step::Expect, ""}, {Step::Text, R"({"id":3,"type":"event"})"}}, std::nullopt, "unexpected BiDi response type for test.run: Some(\"event\")"},
        {"no type", {{Step::Expect, ""}, {Step::Text, R"({"id":3,"result":{}})"}}, std::nullopt, "unexpected BiDi response type for test.run: None"},
        {"number out of range in an event", {{Step::Expect, ""}, {Step::Text, R"({"type":"event","method":"log.entryAdded","params":{"n":1e400}})"}, {Step::Text, SUCCESS_3}}, std::nullopt, "failed to parse BiDi JSON message: [json.exception.out_of_range.406] "},
        {"number out of range in the response", {{Step::Expect, ""}, {Step::Text, R"({"id":3,"type":"success","result":-1e400})"}}, std::nullopt, "failed to parse BiDi JSON message: [json.exception.out_of_range.406] "},
        {"nesting too deep", {{Step::Expect, ""}, {Step::Text, R"({"type":"event","params":)" + std::string(200, '[') + std::string(200, ']') + "}"}, {Step::Text, SUCCESS_3}}, std::nullopt, "failed to parse BiDi JSON message: nesting deeper than 64 levels at byte 88"},
        {"nesting at the limit", {{Step::Expect, ""}, {Step::Text, R"({"type":"event","params":)" + std::string(63, '[') + R"("[[[[")" + std::string(63, ']') + "}"}, {Step::Text, SUCCESS_3}}, json{{"ok", 3}}, ""},
        {"message over the size limit", {{Step::Expect, ""}, {Step::Text, R"({"type":"event","params":")" + std::string(16 * 1024 * 1024, 'x') + R"("})"}, {Step::Text, SUCCESS_3}}, std::nullopt, "failed to parse BiDi JSON message: message over the limit of 16777216 bytes"},
    };
}

TEST_F(BidiClientTest, SettlesCommandsAsTheMessagesSay) {
    for (const auto& c : command_cases()) {
        SCOPED_TRACE(c.name);
        WsTestServer server(script(concat(session_setup(), c.steps)));
        auto outcome = runtime.block_on([&]() -> kiosk_runtime::Awaitable<kiosk_runtime::Result<json>> {
            auto client = co_await BidiClient::connect(server.port());
            if (!client) co_return client.error();
            EXPECT_EQ(client->context_id(), "ctx-1");
            co_return co_await client->send_command("test.run", json::object());
        }());
        if (c.result) {
            ASSERT_TRUE(outcome.ok()) << outcome.error().text();
            EXPECT_EQ(*outcome, *c.result);
        } else {
            ASSERT_FALSE(outcome.ok());
            if (c.error.back() == ' ') EXPECT_EQ(outcome.error().text().rfind(c.error, 0), 0u) << outcome.error().text();
            else EXPECT_EQ(outcome.error().text(), c.error);
        }
        if (std::string(c.name) == "ping mid-command") {
            // The server notices the pong on its next read.
            EXPECT_TRUE(kiosk_test::wait_until([&] { return !server.pongs().empty(); }));
            EXPECT_EQ(server.pongs(), std::vector<std::string>{"are-you-there"});
        }
    }
}

// Callers race every command against a deadline; a message the client
// cannot read must end the command itself, not leave it to the deadline.
TEST_F(BidiClientTest, AnUnreadableMessageEndsARacedCommandAtOnce) {
    using namespace boost::asio::experimental::awaitable_operators;
    WsTestServer server(script(concat(
        session_setup(), {{Step::Expect, ""}, {Step::Text, R"({"type":"event","params":{"n":1e400}})"}})));
    auto outcome = runtime.block_on([&]() -> kiosk_runtime::Awaitable<std::optional<std::string>> {
        auto client = co_await BidiClient::connect(server.port());
        if (!client) co_return client.error().text();
        asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(60));
        auto settled = co_await (client->send_command("test.run", json::object()) ||
                                 deadline.async_wait(asio::use_awaitable));
        if (settled.index() == 1) co_return std::nullopt;
        auto& result = std::get<0>(settled);
        co_return result ? std::string("success") : result.error().text();
    }());
    ASSERT_TRUE(outcome.has_value()) << "the deadline ended the command";
    EXPECT_EQ(outcome->rfind("failed to parse BiDi JSON message: [json.exception.out_of_range.406]", 0), 0u) << *outcome;
}

// Peers that misbehave: each case ends the command by itself (or, for a
// peer that says nothing, at the caller's deadline) with a clear outcome,
// and a fresh connection to a peer that behaves works afterwards.
struct HostileCase {
    const char* name;
    std::vector<Step> steps;  // on the first connection, while "test.run" (id 3) is in flight
    std::string outcome;      // "deadline", "success", or the start of the error
};

// Only the silent peer is meant to meet the deadline; for the others it is
// a safety net, long enough for a slow sanitizer build to move 16 MiB.
std::chrono::seconds deadline_for(const HostileCase& c) {
    return std::chrono::seconds(c.outcome == "deadline" ? 1 : 120);
}

std::vector<HostileCase> hostile_cases() {
    std::vector<Step> flood{{Step::Expect, ""}};
    for (int i = 0; i < 5000; ++i)
        flood.push_back({Step::Text, R"({"type":"event","method":"log.entryAdded","params":{"n":)" + std::to_string(i) + "}}"});
    flood.push_back({Step::Text, SUCCESS_3});
    return {
        {"a flood of events before the response", flood, "success"},
        {"responses out of order", {{Step::Expect, ""}, {Step::Text, R"({"id":5,"type":"error"})"}, {Step::Text, R"({"id":2,"type":"success","result":{}})"}, {Step::Text, R"({"id":4,"type":"success","result":{}})"}, {Step::Text, SUCCESS_3}}, "success"},
        {"accepts and never answers", {{Step::Expect, ""}}, "deadline"},
        {"a frame over the size limit", {{Step::Expect, ""}, {Step::Binary, std::string(17 * 1024 * 1024, ' ')}}, "failed to parse BiDi JSON message: message over the limit of 16777216 bytes"},
        {"16 MiB of nesting", {{Step::Expect, ""}, {Step::Text, std::string(16 * 1024 * 1024, '[')}}, "failed to parse BiDi JSON message: nesting deeper than 64 levels at byte 64"},
        {"deep nesting in a response", {{Step::Expect, ""}, {Step::Text, R"({"id":3,"type":"success","result":)" + std::string(100, '{') + "}"}}, "failed to parse BiDi JSON message: nesting deeper than 64 levels"},
    };
}

// A screenshot's answer may be as large as a capture of the largest screen,
// and no larger; every other command keeps the general limit, also the one
// right after a screenshot on the same connection.
TEST_F(BidiClientTest, AScreenshotsAnswerHasTheRoomOfTheLargestScreenAndNoMore) {
    using ruzurizura::BIDI_MESSAGE_MAX_BYTES;
    using ruzurizura::SCREENSHOT_MESSAGE_MAX_BYTES;
    // An answer of exactly `bytes` to command 4.
    const std::string head = R"({"id":4,"type":"success","result":{"data":")", tail = R"("}})";
    const auto answer = [&](std::size_t bytes) { return head + std::string(bytes - head.size() - tail.size(), 'A') + tail; };
    struct Case {
        const char* name;
        std::size_t limit;  // what the command allows
        std::size_t bytes;  // what the browser answers
        bool read;
    } cases[] = {
        {"a 4K capture of photographs (37 MiB)", SCREENSHOT_MESSAGE_MAX_BYTES, 37u << 20, true},
        {"the largest capture", SCREENSHOT_MESSAGE_MAX_BYTES, SCREENSHOT_MESSAGE_MAX_BYTES, true},
        {"over the largest capture", SCREENSHOT_MESSAGE_MAX_BYTES, SCREENSHOT_MESSAGE_MAX_BYTES + 1, false},
        {"any other command", BIDI_MESSAGE_MAX_BYTES, BIDI_MESSAGE_MAX_BYTES + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A screenshot first, then the case's command with its own limit.
        WsTestServer server(script(concat(session_setup(), {{Step::Expect, ""},
                                                            {Step::Text, R"({"id":3,"type":"success","result":{"data":"AAAA"}})"},
                                                            {Step::Expect, ""},
                                                            {Step::Text, answer(c.bytes)}})));
        auto outcome = runtime.block_on([&]() -> kiosk_runtime::Awaitable<kiosk_runtime::Result<json>> {
            auto client = co_await BidiClient::connect(server.port());
            if (!client) co_return client.error();
            auto shot = co_await client->send_command("browsingContext.captureScreenshot", json::object(),
                                                      SCREENSHOT_MESSAGE_MAX_BYTES);
            if (!shot) co_return shot.error();
            auto answered = co_await client->send_command("test.run", json::object(), c.limit);
            EXPECT_EQ(client->answer_over_limit(), !c.read);
            co_return answered;
        }());
        if (c.read) {
            ASSERT_TRUE(outcome.ok()) << outcome.error().text();
            EXPECT_EQ((*outcome)["data"].get_ref<const std::string&>().size(), c.bytes - head.size() - tail.size());
        } else {
            ASSERT_FALSE(outcome.ok());
            EXPECT_EQ(outcome.error().text(),
                      "failed to parse BiDi JSON message: message over the limit of " + std::to_string(c.limit) + " bytes");
        }
    }
}

TEST_F(BidiClientTest, HostilePeersEndTheCommandAndTheNextConnectionWorks) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (const auto& c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        const auto hostile = concat(session_setup(), c.steps);
        const auto polite = concat(session_setup(), {{Step::Expect, ""}, {Step::Text, SUCCESS_3}});
        WsTestServer server([&](WsPeer& peer) { return play(peer, peer.index() == 0 ? hostile : polite); });
        auto run_once = [&](std::chrono::seconds limit) -> kiosk_runtime::Awaitable<std::string> {
            auto client = co_await BidiClient::connect(server.port());
            if (!client) co_return "connect failed: " + client.error().text();
            asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
            auto settled = co_await (client->send_command("test.run", json::object()) ||
                                     deadline.async_wait(asio::use_awaitable));
            if (settled.index() == 1) co_return "deadline";
            auto& result = std::get<0>(settled);
            co_return result ? std::string("success") : result.error().text();
        };
        const std::string first = runtime.block_on(run_once(deadline_for(c)));
        EXPECT_EQ(first.rfind(c.outcome, 0), 0u) << first;
        EXPECT_EQ(runtime.block_on(run_once(std::chrono::seconds(120))), "success");
        EXPECT_EQ(server.connections(), 2);
    }
}

// A peer that is no WebSocket server at all: every request gets a plain
// web page, and the connection is closed.
class PlainHttpServer {
public:
    PlainHttpServer() : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~PlainHttpServer() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io_, answer(std::move(socket)), asio::detached);
        }
    }
    static asio::awaitable<void> answer(asio::ip::tcp::socket socket) {
        std::array<char, 4096> request{};
        (void)co_await socket.async_read_some(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
        const std::string page = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        (void)co_await asio::async_write(socket, asio::buffer(page), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

TEST_F(BidiClientTest, APeerThatIsNoWebSocketServerIsRetriedUntilTheDeadline) {
    PlainHttpServer web;
    auto connecting = kiosk_runtime::spawn([](std::uint16_t to) -> kiosk_runtime::Awaitable<void> {
        (void)co_await BidiClient::connect(to);
    }(web.port()), runtime.executor());
    const std::string declined =
        "failed to connect to Firefox BiDi: The WebSocket handshake was declined by the remote peer";
    auto attempts = [&] {
        auto warns = capture->messages(spdlog::level::warn);
        return std::count(warns.begin(), warns.end(), declined);
    };
    EXPECT_TRUE(kiosk_test::wait_until([&] { return attempts() >= 2; }));
    // Still trying: only the caller's deadline (here the abort) ends it.
    EXPECT_FALSE(connecting.is_finished());
    connecting.abort();
    EXPECT_FALSE(runtime.block_on(connecting.join()).joined());
    // The next connection, to a real peer, works.
    WsTestServer server(script(session_setup()));
    auto context = runtime.block_on([&]() -> kiosk_runtime::Awaitable<std::string> {
        auto client = co_await BidiClient::connect(server.port());
        co_return client ? client->context_id() : client.error().text();
    }());
    EXPECT_EQ(context, "ctx-1");
}

struct SetupCase {
    const char* name;
    std::vector<Step> steps;
    std::string error;
    bool session_ended;  // the client ended the session it had made
};

std::vector<SetupCase> setup_cases() {
    auto with_tree = [](const std::string& tree) { return session_setup(tree); };
    return {
        {"session refused", {{Step::Expect, ""}, {Step::Text, R"({"id":1,"type":"error","error":"session not created","message":"Maximum number of active sessions"})"}},
         "session.new failed: BiDi command session.new failed: session not created: Maximum number of active sessions", false},
        {"getTree error", {{Step::Expect, ""}, {Step::Text, R"({"id":1,"type":"success","result":{}})"}, {Step::Expect, ""}, {Step::Text, R"({"id":2,"type":"error"})"}},
         "browsingContext.getTree failed: BiDi command browsingContext.getTree failed: unknown error: no message", true},
        {"no contexts member", with_tree("{}"), "browsingContext.getTree response missing contexts", true},
        {"contexts not an array", with_tree(R"({"contexts":{"context":"x"}})"), "browsingContext.getTree response missing contexts", true},
        {"contexts empty", with_tree(R"({"contexts":[]})"), "no browsing contexts returned by Firefox", true},
        {"first context without id", with_tree(R"({"contexts":[{"children":[]},{"context":"later"}]})"), "top-level context missing context id", true},
        {"context id not a string", with_tree(R"({"contexts":[{"context":5}]})"), "top-level context missing context id", true},
    };
}

TEST_F(BidiClientTest, SessionSetUpFailuresAndTheSessionLeftBehind) {
    for (const auto& c : setup_cases()) {
        SCOPED_TRACE(c.name);
        auto steps = c.steps;
        // Answer the session.end that a client owes for a session it made.
        steps.push_back({Step::Expect, ""});
        steps.push_back({Step::Text, R"({"id":3,"type":"success","result":{}})"});
        WsTestServer server(script(steps));
        auto outcome = runtime.block_on([&]() -> kiosk_runtime::Awaitable<kiosk_runtime::Result<BidiClient>> {
            co_return co_await BidiClient::connect(server.port());
        }());
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().text(), c.error);
        auto methods = server.methods();
        bool ended = std::find(methods.begin(), methods.end(), "session.end") != methods.end();
        EXPECT_EQ(ended, c.session_ended);
    }
}

TEST_F(BidiClientTest, WritesCompactSortedCommandsWithIdsFromOne) {
    auto steps = concat(session_setup(), {{Step::Expect, ""},
                                          {Step::Text, R"({"id":3,"type":"success","result":{"navigation":null}})"},
                                          {Step::Expect, ""},
                                          {Step::Text, R"({"id":4,"type":"success","result":{"type":"exception"}})"},
                                          {Step::Expect, ""},
                                          {Step::Text, R"({"id":5,"type":"success","result":{}})"}});
    WsTestServer server(script(steps));
    runtime.block_on([&]() -> kiosk_runtime::Awaitable<void> {
        auto client = co_await BidiClient::connect(server.port());
        EXPECT_TRUE(client.ok());
        if (!client) co_return;
        EXPECT_EQ(client->next_id(), 3u);
        auto shown = co_await client->navigate("http://127.0.0.1/\u00fc?q=\"x\"");
        EXPECT_TRUE(shown.ok());
        // A page exception (no such element) still comes back as success.
        auto set = co_await client->set_attribute("missing", "class", "on");
        EXPECT_TRUE(set.ok());
        auto ended = co_await client->end_session();
        EXPECT_TRUE(ended.ok());
    }());
    const std::vector<std::string> expected = {
        R"({"id":1,"method":"session.new","params":{"capabilities":{}}})",
        R"({"id":2,"method":"browsingContext.getTree","params":{}})",
        "{\"id\":3,\"method\":\"browsingContext.navigate\",\"params\":{\"context\":\"ctx-1\",\"url\":\"http://127.0.0.1/\u00fc?q=\\\"x\\\"\",\"wait\":\"complete\"}}",
        R"({"id":4,"method":"script.callFunction","params":{"arguments":[{"type":"string","value":"missing"},{"type":"string","value":"class"},{"type":"string","value":"on"}],"awaitPromise":false,"functionDeclaration":"function(id, attr, val) { document.getElementById(id).setAttribute(attr, val); }","target":{"context":"ctx-1"}}})",
        R"({"id":5,"method":"session.end","params":{}})",
    };
    EXPECT_EQ(server.received(), expected);
    auto handshakes = server.handshakes();
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_EQ(handshakes[0].target, "/session");
    EXPECT_EQ(handshakes[0].host, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(handshakes[0].version, "13");
    EXPECT_FALSE(handshakes[0].has_origin);
    EXPECT_FALSE(handshakes[0].has_protocol);
}

TEST_F(BidiClientTest, NavigateAndSetAttributeWrapTheirFailures) {
    auto steps = concat(session_setup(), {{Step::Expect, ""},
                                          {Step::Text, R"({"id":3,"type":"error","error":"unknown error","message":"NS_ERROR_UNKNOWN_HOST"})"},
                                          {Step::Expect, ""},
                                          {Step::Text, R"({"id":4,"type":"error","error":"no such frame","message":"gone"})"},
                                          {Step::Expect, ""},
                                          {Step::Drop, ""}});
    WsTestServer server(script(steps));
    runtime.block_on([&]() -> kiosk_runtime::Awaitable<void> {
        auto client = co_await BidiClient::connect(server.port());
        EXPECT_TRUE(client.ok());
        if (!client) co_return;
        auto shown = co_await client->navigate("http://nowhere.invalid/");
        EXPECT_FALSE(shown.ok());
        if (shown) co_return;
        EXPECT_EQ(shown.error().text(),
                  "failed to navigate Firefox to http://nowhere.invalid/: BiDi command browsingContext.navigate "
                  "failed: unknown error: NS_ERROR_UNKNOWN_HOST");
        EXPECT_TRUE(client->connection_usable());
        auto set = co_await client->set_attribute("a", "b", "c");
        EXPECT_FALSE(set.ok());
        if (set) co_return;
        EXPECT_EQ(set.error().text(), "failed to set DOM attribute: BiDi command script.callFunction failed: no such frame: gone");
        auto broken = co_await client->send_command("test.run", json::object());
        EXPECT_FALSE(broken.ok());
        EXPECT_FALSE(client->connection_usable());
    }());
}

TEST_F(BidiClientTest, ConnectRetriesUntilTheBrowserListens) {
    // Refused until the test starts a server there.
    const kiosk_test::RefusedPort refusing;
    const auto port = refusing.port();
    auto connecting = kiosk_runtime::spawn([](std::uint16_t to) -> kiosk_runtime::Awaitable<kiosk_runtime::Result<std::string>> {
        auto client = co_await BidiClient::connect(to);
        if (!client) co_return client.error();
        co_return client->context_id();
    }(port), runtime.executor());
    const std::string refused = "failed to connect to Firefox BiDi: Connection refused";
    auto attempts = [&] {
        auto warns = capture->messages(spdlog::level::warn);
        return std::count(warns.begin(), warns.end(), refused);
    };
    ASSERT_TRUE(kiosk_test::wait_until([&] { return attempts() >= 3; }));
    EXPECT_FALSE(connecting.is_finished());

    WsTestServer server(script(session_setup()), port);
    auto outcome = runtime.block_on(connecting.join());
    ASSERT_TRUE(outcome.joined());
    ASSERT_TRUE(outcome.value().ok()) << outcome.value().error().text();
    EXPECT_EQ(*outcome.value(), "ctx-1");
    EXPECT_EQ(server.connections(), 1);
}


}  // namespace
