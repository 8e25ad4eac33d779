// The management client against a real HTTP server on loopback.
#include "client.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "http_test_server.hpp"
#include "task.hpp"

namespace ruzurizura {
namespace {

using namespace std::chrono_literals;
using kiosk_test::HttpReply;
using kiosk_test::HttpTestServer;

constexpr std::string_view VALID_CONFIG = R"({"authorized":true,"display_url":"about:blank","command":3,"security_mode":1})";
const ConfigResponse DECODED_CONFIG{true, "about:blank", DeviceCommand::Reboot, SecurityMode::SignedCert};

// Short enough for the slow-server cases to finish quickly.
constexpr ClientOptions SHORT_LIMIT{1000ms};

const ConfigRequest CONFIG_REQUEST{"kiosk \"07\"\\\x01\xC3\xA9", "about:blank", true, std::nullopt};
const InputEventRequest INPUT_REQUEST{"kiosk-07", SOURCE_STREAM_DECK, "12"};

class ManagementClientTest : public testing::Test {
protected:
    ManagementClient make_client(std::string base, ClientOptions options = {}) {
        auto client = ManagementClient::create(std::move(base), options);
        if (!client) throw std::runtime_error(client.error().text());
        return std::move(client).value();
    }

    // Runs one call on the runtime and waits for its result.
    template <class T>
    Result<T> run(kiosk_runtime::Awaitable<Result<T>> call) {
        auto wrapped = [](kiosk_runtime::Awaitable<Result<T>> c) -> kiosk_runtime::Awaitable<std::optional<Result<T>>> {
            co_return co_await std::move(c);
        };
        return *runtime_.block_on(wrapped(std::move(call)));
    }

    Result<ConfigResponse> fetch(ManagementClient& client) { return run(client.fetch_config(CONFIG_REQUEST)); }
    Result<InputEventResponse> post(ManagementClient& client) { return run(client.post_input_event(INPUT_REQUEST)); }

    kiosk_runtime::Runtime runtime_{2, 4};
    HttpTestServer server_;
};

TEST_F(ManagementClientTest, SendsExactlyTheRequestTheServerExpects) {
    server_.push_reply({.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::string(VALID_CONFIG)});
    server_.push_reply({.status = 200, .body = R"({"action":{"UrlChange":"https://x/"}})"});
    auto client = make_client(server_.base_url() + "/");

    const auto config = fetch(client);
    ASSERT_TRUE(config.ok()) << config.error().text();
    EXPECT_EQ(*config, DECODED_CONFIG);
    const auto input = post(client);
    ASSERT_TRUE(input.ok()) << input.error().text();
    EXPECT_EQ(*input, (InputEventResponse{UrlChangeAction{"https://x/"}}));

    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/api/v1/device/config");
    EXPECT_EQ(seen[0].body,
              "{\"device_id\":\"kiosk \\\"07\\\"\\\\\\u0001\xC3\xA9\",\"current_display_url\":\"about:blank\","
              "\"firefox_running\":true,\"error\":null}");
    EXPECT_EQ(seen[1].target, "/api/v1/input");
    EXPECT_EQ(seen[1].body, R"({"device_id":"kiosk-07","source":1,"id":"12"})");
    for (const auto& request : seen) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("Accept"), "*/*");
        EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
        for (const char* absent : {"User-Agent", "Cookie", "Authorization", "Expect", "Accept-Encoding"}) {
            EXPECT_FALSE(request.header(absent)) << absent;
        }
    }
    // One connection, kept open for the second call.
    EXPECT_EQ(server_.connections(), 1u);
}

TEST_F(ManagementClientTest, LargeBodiesGoOutWithoutWaitingForContinue) {
    auto client = make_client(server_.base_url());
    server_.push_reply({.status = 200, .body = "{}"});
    const InputEventRequest request{std::string(4000, 'k'), SOURCE_NFC, "04:A2"};
    const auto reply = run(client.post_input_event(request));
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, encode_input_event_request(request));
    EXPECT_FALSE(seen[0].header("Expect"));
}

struct ReplyCase {
    std::string name;
    HttpReply reply;
    // Empty: the call succeeds with DECODED_CONFIG / no action.
    std::string config_error = {};
    std::string input_error = {};
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyStatusTest : public ManagementClientTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyStatusTest, ConfigAndInputCallsJudgeTheReplyAlike) {
    const ReplyCase& c = GetParam();
    auto client = make_client(server_.base_url(), SHORT_LIMIT);
    const std::string base = server_.base_url();
    const auto substitute = [&](std::string text, std::string_view path) {
        if (auto at = text.find("{url}"); at != std::string::npos) text.replace(at, 5, base + std::string(path));
        return text;
    };

    server_.push_reply(c.reply);
    const auto config = fetch(client);
    if (c.config_error.empty()) {
        ASSERT_TRUE(config.ok()) << config.error().text();
        EXPECT_EQ(*config, DECODED_CONFIG);
    } else {
        ASSERT_FALSE(config.ok());
        EXPECT_EQ(config.error().text(), substitute(c.config_error, CONFIG_PATH));
    }

    HttpReply input_reply = c.reply;
    if (input_reply.body == VALID_CONFIG) input_reply.body = R"({"action":null})";
    server_.push_reply(input_reply);
    const auto input = post(client);
    if (c.input_error.empty()) {
        ASSERT_TRUE(input.ok()) << input.error().text();
        EXPECT_FALSE(input->action);
    } else {
        ASSERT_FALSE(input.ok());
        EXPECT_EQ(input.error().text(), substitute(c.input_error, INPUT_PATH));
    }
}

HttpReply reply(unsigned status, std::string_view body = VALID_CONFIG) {
    return HttpReply{.status = status, .body = std::string(body)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyStatusTest,
    testing::Values(
        ReplyCase{"ok", reply(200)},
        ReplyCase{"text_plain", {.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = std::string(VALID_CONFIG)}},
        ReplyCase{"no_content_type_201", reply(201)},
        // Not followed: a 3xx is a final reply like any other.
        ReplyCase{"redirect_not_followed", {.status = 302, .headers = {{"Location", "/elsewhere"}}, .body = std::string(VALID_CONFIG)}},
        ReplyCase{"empty_body", reply(200, ""),
                  "failed to parse config response: EOF while parsing a value at line 1 column 0",
                  "failed to parse input response: EOF while parsing a value at line 1 column 0"},
        ReplyCase{"not_found", reply(404),
                  "server returned non-success status: HTTP status client error (404) for url ({url})",
                  "server returned non-success status: HTTP status client error (404) for url ({url})"},
        ReplyCase{"unavailable", reply(503),
                  "server returned non-success status: HTTP status server error (503) for url ({url})",
                  "server returned non-success status: HTTP status server error (503) for url ({url})"},
        // The body of an error reply is never waited for: this one would
        // outlast the time limit.
        ReplyCase{"error_with_stalled_body", {.status = 599, .body = std::string(VALID_CONFIG), .body_stall = 3000ms},
                  "server returned non-success status: HTTP status server error (599) for url ({url})",
                  "server returned non-success status: HTTP status server error (599) for url ({url})"},
        // For the input decoder "authorized" is just an unknown member.
        ReplyCase{"incomplete_config", reply(200, R"({"authorized":true})"),
                  "failed to parse config response: missing field `display_url`", ""},
        ReplyCase{"trailing_value", reply(200, R"({"action":null} {})"),
                  "failed to parse config response: missing field `authorized`",
                  "failed to parse input response: trailing characters at line 1 column 17"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST_F(ManagementClientTest, SlowHeadFailsUnderThePostContext) {
    auto client = make_client(server_.base_url(), SHORT_LIMIT);
    server_.push_reply({.status = 200, .body = std::string(VALID_CONFIG), .delay_before_head = 2000ms});
    const auto config = fetch(client);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().message(), "failed to POST config request to " + server_.base_url() + "/api/v1/device/config");
    EXPECT_NE(config.error().text().find("timed out"), std::string::npos) << config.error().text();

    server_.push_reply({.status = 200, .body = "{}", .delay_before_head = 2000ms});
    const auto input = post(client);
    ASSERT_FALSE(input.ok());
    EXPECT_EQ(input.error().message(), "failed to POST input event to " + server_.base_url() + "/api/v1/input");
}

TEST_F(ManagementClientTest, StalledBodyFailsUnderTheParseContext) {
    auto client = make_client(server_.base_url(), SHORT_LIMIT);
    server_.push_reply({.status = 200, .body = std::string(VALID_CONFIG), .body_stall = 2000ms});
    const auto config = fetch(client);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().message(), "failed to parse config response");
    EXPECT_NE(config.error().text().find("timed out"), std::string::npos) << config.error().text();

    server_.push_reply({.status = 200, .body = "{}", .body_stall = 2000ms});
    const auto input = post(client);
    ASSERT_FALSE(input.ok());
    EXPECT_EQ(input.error().message(), "failed to parse input response");

    // A failed exchange leaves nothing behind.
    server_.push_reply({.status = 200, .body = "{}"});
    EXPECT_TRUE(post(client).ok());
}

TEST_F(ManagementClientTest, OversizedBodyIsCutOff) {
    auto client = make_client(server_.base_url());
    server_.push_reply({.status = 200, .body = std::string(MAX_REPLY_BODY_BYTES + 1, ' ') + "{}"});
    const auto input = post(client);
    ASSERT_FALSE(input.ok());
    EXPECT_EQ(input.error().text(), "failed to parse input response: reply body exceeds 16777216 bytes");
}

TEST_F(ManagementClientTest, RefusedConnectionFailsUnderThePostContext) {
    // A port that was free a moment ago and has no listener now.
    unsigned short port;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto client = make_client(base);
    const auto config = fetch(client);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().message(), "failed to POST config request to " + base + "/api/v1/device/config");
    ASSERT_EQ(config.error().chain().size(), 2u);
    EXPECT_NE(config.error().chain()[1].find("onnect"), std::string::npos) << config.error().text();
}

struct UrlCase {
    std::string base;  // "{base}" is replaced by the server's base URL
    std::string config_target;  // what the server sees; empty: refused before sending
    std::string config_context;
};

void PrintTo(const UrlCase& c, std::ostream* os) {
    *os << "base=";
    for (const char ch : c.base) *os << (ch == '{' || ch == '}' ? '_' : ch);
}

class RequestUrlTest : public ManagementClientTest, public testing::WithParamInterface<UrlCase> {};

TEST_P(RequestUrlTest, BaseUrlBecomesTheRequestTarget) {
    std::string base = GetParam().base;
    std::string host_port = "127.0.0.1:" + std::to_string(server_.port());
    if (auto at = base.find("{hp}"); at != std::string::npos) base.replace(at, 4, host_port);
    auto client = make_client(base);
    server_.set_default_reply({.status = 200, .body = std::string(VALID_CONFIG)});
    const auto config = fetch(client);
    if (GetParam().config_target.empty()) {
        ASSERT_FALSE(config.ok());
        std::string context = GetParam().config_context;
        if (auto at = context.find("{hp}"); at != std::string::npos) context.replace(at, 4, host_port);
        EXPECT_EQ(config.error().message(), context);
        EXPECT_EQ(config.error().chain().size(), 2u);
        EXPECT_EQ(server_.connections(), 0u);
    } else {
        ASSERT_TRUE(config.ok()) << config.error().text();
        ASSERT_EQ(server_.requests().size(), 1u);
        EXPECT_EQ(server_.requests()[0].target, GetParam().config_target);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestUrlTest,
    testing::Values(UrlCase{"http://{hp}", "/api/v1/device/config", ""},
                    UrlCase{"http://{hp}/", "/api/v1/device/config", ""},
                    UrlCase{"http://{hp}/kiosk///", "/kiosk/api/v1/device/config", ""},
                    UrlCase{"http://{hp}/a//b/", "/a//b/api/v1/device/config", ""},
                    UrlCase{"HTTP://{hp}", "/api/v1/device/config", ""},
                    UrlCase{"", "", "failed to POST config request to /api/v1/device/config"},
                    UrlCase{"///", "", "failed to POST config request to /api/v1/device/config"},
                    UrlCase{"{hp}", "", "failed to POST config request to {hp}/api/v1/device/config"},
                    UrlCase{"localhost:1", "", "failed to POST config request to localhost:1/api/v1/device/config"},
                    UrlCase{"http://", "", "failed to POST config request to http:/api/v1/device/config"},
                    UrlCase{"ftp://{hp}", "", "failed to POST config request to ftp://{hp}/api/v1/device/config"}));

TEST_F(ManagementClientTest, EmptyBaseUrlNamesJustThePath) {
    auto client = make_client("");
    const auto input = post(client);
    ASSERT_FALSE(input.ok());
    EXPECT_EQ(input.error().message(), "failed to POST input event to /api/v1/input");
}

TEST(RequestUrl, OnlyTrailingSlashesAreRemoved) {
    EXPECT_EQ(build_request_url("http://h:1/", INPUT_PATH), "http://h:1/api/v1/input");
    EXPECT_EQ(build_request_url("http://h/kiosk//", CONFIG_PATH), "http://h/kiosk/api/v1/device/config");
    EXPECT_EQ(build_request_url("http://h/kiosk/ ", INPUT_PATH), "http://h/kiosk/ /api/v1/input");
    EXPECT_EQ(build_request_url("", INPUT_PATH), "/api/v1/input");
    EXPECT_EQ(build_request_url("////", INPUT_PATH), "/api/v1/input");
}

TEST(ManagementClientTls, SelfSignedCertificateIsRefused) {
    kiosk_runtime::Runtime runtime(2, 4);
    const auto dir = std::filesystem::temp_directory_path() / ("client_test_tls_" + std::to_string(::getpid()));
    const auto files = kiosk_test::make_self_signed_certificate(dir);
    HttpTestServer server(files);
    server.set_default_reply({.status = 200, .body = std::string(VALID_CONFIG)});
    auto client = ManagementClient::create(server.base_url());
    ASSERT_TRUE(client.ok());
    auto wrapped = [](kiosk_runtime::Awaitable<Result<ConfigResponse>> c)
        -> kiosk_runtime::Awaitable<std::optional<Result<ConfigResponse>>> { co_return co_await std::move(c); };
    const auto config = *runtime.block_on(wrapped(client->fetch_config(CONFIG_REQUEST)));
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().message(), "failed to POST config request to " + server.base_url() + "/api/v1/device/config");
    EXPECT_NE(config.error().text().find("certificate"), std::string::npos) << config.error().text();
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace ruzurizura
