// The management client against a real HTTP server on loopback.
#include "server/client.hpp"
#include "server/device_health.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (g++ ships no header declaring it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "http_test_server.hpp"
#include "refused_port.hpp"
#include "temp_folder.hpp"
#include "task.hpp"

namespace ruzurizura {
namespace {

using namespace std::chrono_literals;
using kiosk_test::HttpReply;
using kiosk_test::HttpTestServer;

constexpr std::string_view VALID_CONFIG = R"({"authorized":true,"display_url":"about:blank","command":3,"security_mode":1})";
const ConfigResponse DECODED_CONFIG{true, "about:blank", DeviceCommand::Reboot, SecurityMode::SignedCert};

// Short enough for the slow-server cases to finish quickly.
const ClientOptions SHORT_LIMIT{1000ms};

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
    if (input_reply.body == VALID_CONFIG && input_reply.raw_head.empty()) input_reply.body = R"({"action":null})";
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
        ReplyCase{"no_content_204", reply(204),
                  "failed to parse config response: EOF while parsing a value at line 1 column 0",
                  "failed to parse input response: EOF while parsing a value at line 1 column 0"},
        ReplyCase{"last_success_299", reply(299)},
        // Not followed, and not a success: only a 2xx reply is decoded.
        ReplyCase{"redirect_not_followed", {.status = 302, .headers = {{"Location", "/elsewhere"}}, .body = std::string(VALID_CONFIG)},
                  "server returned non-success status: HTTP status redirection (302) for url ({url})",
                  "server returned non-success status: HTTP status redirection (302) for url ({url})"},
        ReplyCase{"not_modified", reply(304),
                  "server returned non-success status: HTTP status redirection (304) for url ({url})",
                  "server returned non-success status: HTTP status redirection (304) for url ({url})"},
        ReplyCase{"nonstandard_999", reply(999),
                  "server returned non-success status: HTTP status outside the standard range (999) for url ({url})",
                  "server returned non-success status: HTTP status outside the standard range (999) for url ({url})"},
        ReplyCase{"switching_protocols", reply(101),
                  "server returned non-success status: HTTP status informational (101) for url ({url})",
                  "server returned non-success status: HTTP status informational (101) for url ({url})"},
        // An interim head is skipped; what follows it here is no reply head.
        ReplyCase{"interim_199_then_garbage", reply(199),
                  "failed to POST config request to {url}: bad version",
                  "failed to POST input event to {url}: bad version"},
        ReplyCase{"interim_103_then_reply",
                  {.body = std::string(VALID_CONFIG),
                   .raw_head = "HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: " +
                               std::to_string(VALID_CONFIG.size()) + "\r\n\r\n"}},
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

TEST_F(ManagementClientTest, ScreenshotGoesOutAsPngUnderTheDeviceQuery) {
    // Any 2xx is success, whatever the body says.
    server_.push_reply({.status = 204});
    server_.push_reply({.status = 200, .body = "not JSON"});
    server_.push_reply({.status = 413, .body = "too large"});
    auto client = make_client(server_.base_url() + "/");
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff", 17);
    const std::string device = "kiosk 07/\xC3\xA9&x=1+y";
    EXPECT_TRUE(run(client.post_screenshot(device, png)).ok());
    EXPECT_TRUE(run(client.post_screenshot(device, png)).ok());
    const auto refused = run(client.post_screenshot(device, png));
    ASSERT_FALSE(refused.ok());
    const std::string target = "/api/v1/device/screenshot?device_id=kiosk%2007%2F%C3%A9%26x%3D1%2By";
    EXPECT_EQ(refused.error().text(), "server returned non-success status: HTTP status client error (413) for url (" +
                                          server_.base_url() + target + ")");

    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, target);
        EXPECT_EQ(r.header("Content-Type"), "image/png");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(png.size()));
        EXPECT_EQ(r.body, png);
    }
    // The config client's own requests keep their type.
    server_.push_reply({.status = 200, .body = std::string(VALID_CONFIG)});
    ASSERT_TRUE(fetch(client).ok());
    EXPECT_EQ(server_.requests().back().header("Content-Type"), "application/json");
}

TEST_F(ManagementClientTest, ScreenshotToAServerThatIsDownFailsUnderThePostContext) {
    const kiosk_test::RefusedPort closed;
    const std::string base = closed.url();
    auto client = make_client(base);
    const auto failed = run(client.post_screenshot("k", "\x89PNG"));
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().text().starts_with("failed to POST screenshot to " + base +
                                                  "/api/v1/device/screenshot?device_id=k: "))
        << failed.error().text();
}

// A health report goes out as JSON under the device's query; any 2xx is
// success, anything else or no server at all is an error under the
// report's own context.
TEST_F(ManagementClientTest, HealthReportGoesOutAsJsonUnderTheDeviceQuery) {
    server_.push_reply({.status = 204});
    server_.push_reply({.status = 500, .body = "oops"});
    auto client = make_client(server_.base_url() + "/");
    HealthReport sample;
    sample.device_id = "kiosk 07/\xC3\xA9";
    const std::string report = encode_health_report(sample);
    const std::string target = "/api/v1/device/health?device_id=kiosk%2007%2F%C3%A9";
    EXPECT_TRUE(run(client.post_health("kiosk 07/\xC3\xA9", report)).ok());
    const auto failed = run(client.post_health("kiosk 07/\xC3\xA9", report));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "server returned non-success status: HTTP status server error (500) for url (" +
                                         server_.base_url() + target + ")");
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, target);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.body, report);
    }

    const kiosk_test::RefusedPort closed;
    const std::string down = closed.url();
    auto refused_client = make_client(down);
    const auto refused = run(refused_client.post_health("k", report));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().text().starts_with("failed to POST health report to " + down +
                                                   "/api/v1/device/health?device_id=k: "))
        << refused.error().text();
}

TEST(ScreenshotPath, TheDeviceIdIsOneQueryValue) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"kiosk-07", "/api/v1/device/screenshot?device_id=kiosk-07"},
        {"aa:bb:cc:dd:ee:ff", "/api/v1/device/screenshot?device_id=aa%3Abb%3Acc%3Add%3Aee%3Aff"},
        {"A.b_c~d", "/api/v1/device/screenshot?device_id=A.b_c~d"},
        {"a b+c&d=e#f?g%h/i", "/api/v1/device/screenshot?device_id=a%20b%2Bc%26d%3De%23f%3Fg%25h%2Fi"},
        {"\xC3\xA9\x01\x7F", "/api/v1/device/screenshot?device_id=%C3%A9%01%7F"},
        {"", "/api/v1/device/screenshot?device_id="},
    };
    for (const auto& [id, path] : cases) EXPECT_EQ(screenshot_path(id), path) << id;
}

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
    const kiosk_test::RefusedPort closed;
    const std::string base = closed.url();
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

TEST(ManagementClientTls, SelfSignedCertificateIsRefused) {
    kiosk_runtime::Runtime runtime(2, 4);
    const kiosk_test::TempFolder dir("client_test_tls");
    const auto files = kiosk_test::make_self_signed_certificate(dir.path());
    HttpTestServer server(files);
    server.set_default_reply({.status = 200, .body = std::string(VALID_CONFIG)});
    auto client = ManagementClient::create(server.base_url());
    ASSERT_TRUE(client.ok());
    auto wrapped = [](kiosk_runtime::Awaitable<Result<ConfigResponse>> c)
        -> kiosk_runtime::Awaitable<std::optional<Result<ConfigResponse>>> { co_return co_await std::move(c); };
    const auto config = *runtime.block_on(wrapped(client->fetch_config(CONFIG_REQUEST)));
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().message(), "failed to POST config request to " + server.base_url() + "/api/v1/device/config");
    EXPECT_NE(config.error().text().find("certificate"), std::string::npos) << config.error().text();
    EXPECT_TRUE(server.requests().empty());
}


std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs one call on its own small runtime.
template <class T>
Result<T> run_on(kiosk_runtime::Runtime& runtime, kiosk_runtime::Awaitable<Result<T>> call) {
    auto wrapped = [](kiosk_runtime::Awaitable<Result<T>> c) -> kiosk_runtime::Awaitable<std::optional<Result<T>>> {
        co_return co_await std::move(c);
    };
    return *runtime.block_on(wrapped(std::move(call)));
}

// An https server on loopback whose certificate the client is told to trust.
struct TrustedTlsServer {
    kiosk_test::TempFolder dir;
    kiosk_test::TlsFiles files;
    HttpTestServer server;
    ClientOptions options;

    explicit TrustedTlsServer(const std::string& subject_alt_name)
        : dir("client_test_trusted"),
          files(kiosk_test::make_self_signed_certificate_for(dir.path(), subject_alt_name)),
          server(files),
          options{.request_timeout = SHORT_LIMIT.request_timeout, .extra_trusted_certificates = read_file(files.certificate)} {}

    // The base URL under another host name that also leads to 127.0.0.1.
    std::string base_url(std::string_view host) const { return "https://" + std::string(host) + ":" + std::to_string(server.port()); }
};

TEST(ManagementClientTls, TrustedServerIsReachedOverOneKeptConnection) {
    TrustedTlsServer tls("DNS:localhost,IP:127.0.0.1");
    kiosk_runtime::Runtime runtime(2, 4);
    tls.server.set_default_reply({.status = 200, .body = std::string(VALID_CONFIG)});
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        auto client = ManagementClient::create(tls.base_url(host), tls.options);
        ASSERT_TRUE(client.ok()) << client.error().text();
        for (int call = 0; call < 2; ++call) {
            const auto config = run_on(runtime, client->fetch_config(CONFIG_REQUEST));
            ASSERT_TRUE(config.ok()) << host << ": " << config.error().text();
            EXPECT_EQ(*config, DECODED_CONFIG);
        }
    }
    ASSERT_EQ(tls.server.requests().size(), 4u);
    EXPECT_EQ(tls.server.requests()[0].header("Host"), "127.0.0.1:" + std::to_string(tls.server.port()));
    EXPECT_EQ(tls.server.requests()[2].header("Host"), "localhost:" + std::to_string(tls.server.port()));
    EXPECT_EQ(tls.server.connections(), 2u);
}

// A certificate the client trusts, but for a name it did not ask for.
TEST(ManagementClientTls, CertificateForAnotherNameIsRefused) {
    TrustedTlsServer tls("DNS:other.example");
    kiosk_runtime::Runtime runtime(2, 4);
    tls.server.set_default_reply({.status = 200, .body = std::string(VALID_CONFIG)});
    const std::map<std::string, std::string> causes = {
        {"127.0.0.1", "certificate verify failed: IP address mismatch"},
        {"localhost", "certificate verify failed: hostname mismatch"}};
    for (const auto& [host, cause] : causes) {
        auto client = ManagementClient::create(tls.base_url(host), tls.options);
        ASSERT_TRUE(client.ok());
        const auto config = run_on(runtime, client->fetch_config(CONFIG_REQUEST));
        ASSERT_FALSE(config.ok());
        EXPECT_EQ(config.error().text(), "failed to POST config request to " + tls.base_url(host) +
                                             "/api/v1/device/config: " + cause);
    }
    EXPECT_TRUE(tls.server.requests().empty());
}

TEST_F(ManagementClientTest, ConnectionClosedWhileIdleIsReopenedOnce) {
    auto client = make_client(server_.base_url());
    // Closed after the reply without a word, as servers do with idle
    // connections.
    server_.push_reply({.status = 200, .body = "{}", .close_after = true});
    server_.push_reply({.status = 200, .body = "{}"});
    ASSERT_TRUE(post(client).ok());
    const auto second = post(client);
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_EQ(server_.requests().size(), 2u);
    EXPECT_EQ(server_.connections(), 2u);
}

TEST_F(ManagementClientTest, ReplyClosingTheConnectionIsNotReused) {
    auto client = make_client(server_.base_url());
    server_.push_reply({.status = 200, .headers = {{"Connection", "close"}}, .body = "{}"});
    server_.push_reply({.status = 200, .body = "{}"});
    ASSERT_TRUE(post(client).ok());
    ASSERT_TRUE(post(client).ok());
    EXPECT_EQ(server_.connections(), 2u);
}

// ---- Proxies ----

// A tunnelling proxy on loopback: answers CONNECT to 127.0.0.1 (the only
// host it reaches) with a tunnel, or refuses with `refuse_status`. Records
// every request head it receives.
class TunnelProxy {
public:
    explicit TunnelProxy(unsigned refuse_status = 0) : refuse_status_(refuse_status) {
        namespace asio = boost::asio;
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TunnelProxy() {
        io_.stop();
        thread_.join();
    }
    unsigned short port() const { return port_; }
    std::vector<std::string> heads() const {
        std::lock_guard lock(mutex_);
        return heads_;
    }

private:
    using Socket = boost::asio::ip::tcp::socket;
    static constexpr auto TUPLE = boost::asio::as_tuple(boost::asio::use_awaitable);

    boost::asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(TUPLE);
            if (ec) co_return;
            boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
        }
    }

    static boost::asio::awaitable<void> pump(Socket& from, Socket& to) {
        std::array<char, 16384> data;
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(boost::asio::buffer(data), TUPLE);
            if (ec) break;
            auto [write_error, written] = co_await boost::asio::async_write(to, boost::asio::buffer(data, n), TUPLE);
            if (write_error) break;
        }
        boost::system::error_code ignored;
        to.shutdown(Socket::shutdown_send, ignored);
    }

    boost::asio::awaitable<void> serve(Socket client) {
        namespace asio = boost::asio;
        using namespace asio::experimental::awaitable_operators;
        std::string head;
        auto [ec, n] = co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n\r\n", TUPLE);
        if (ec) co_return;
        const std::string leftover = head.substr(n);
        head.resize(n);
        {
            std::lock_guard lock(mutex_);
            heads_.push_back(head);
        }
        constexpr std::string_view PREFIX = "CONNECT 127.0.0.1:";
        if (refuse_status_ != 0 || !head.starts_with(PREFIX)) {
            const std::string refusal = "HTTP/1.1 " + std::to_string(refuse_status_ ? refuse_status_ : 403) +
                                        " No\r\nContent-Length: 0\r\n\r\n";
            co_await asio::async_write(client, asio::buffer(refusal), TUPLE);
            co_return;
        }
        const auto port = static_cast<unsigned short>(std::stoi(head.substr(PREFIX.size())));
        Socket upstream(io_);
        auto [connect_error] = co_await upstream.async_connect({asio::ip::make_address("127.0.0.1"), port}, TUPLE);
        if (connect_error) co_return;
        const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(established), TUPLE);
        if (!leftover.empty()) co_await asio::async_write(upstream, asio::buffer(leftover), TUPLE);
        auto upward = pump(client, upstream);
        auto downward = pump(upstream, client);
        co_await (std::move(upward) && std::move(downward));
    }

    unsigned refuse_status_;
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    unsigned short port_ = 0;
    std::thread thread_;
};

TEST_F(ManagementClientTest, PlainRequestsGoToTheProxyAsAbsoluteUrls) {
    HttpTestServer proxy;
    proxy.set_default_reply({.status = 200, .body = std::string(VALID_CONFIG)});
    const std::string host_port = "127.0.0.1:" + std::to_string(server_.port());
    auto client = make_client(server_.base_url() + "/kiosk/",
                              {.proxy_environment = ProxyEnvironment{
                                   "http://kiosk:s%40cret@127.0.0.1:" + std::to_string(proxy.port()), "", "", ""}});
    for (int call = 0; call < 2; ++call) {
        const auto config = fetch(client);
        ASSERT_TRUE(config.ok()) << config.error().text();
    }
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "http://" + host_port + "/kiosk/api/v1/device/config");
    EXPECT_EQ(seen[0].header("Host"), host_port);
    EXPECT_EQ(seen[0].header("Proxy-Authorization"), "Basic a2lvc2s6c0BjcmV0");
    EXPECT_EQ(proxy.connections(), 1u);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ManagementClientTest, HostsListedInNoProxyAreReachedDirectly) {
    HttpTestServer proxy;
    server_.set_default_reply({.status = 200, .body = std::string(VALID_CONFIG)});
    auto client = make_client(server_.base_url(), {.proxy_environment = ProxyEnvironment{
                                                       "127.0.0.1:" + std::to_string(proxy.port()), "", "", "localhost,127.0.0.1"}});
    const auto config = fetch(client);
    ASSERT_TRUE(config.ok()) << config.error().text();
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(proxy.connections(), 0u);
}

// A password in the server's URL or in a proxy variable never reaches an
// error text, and so never a log line; the rest of the URL still does.
TEST_F(ManagementClientTest, CredentialsNeverReachErrorTexts) {
    struct Case {
        std::string base;
        std::string http_proxy;
        std::string expected;  // the start of every call's error
    };
    const std::string server = server_.base_url();
    const std::string authority = server.substr(std::string_view("http://").size());
    const std::vector<Case> cases = {
        {server, "http://kiosk:secret@127.0.0.1:99999", "invalid proxy \"http://***@127.0.0.1:99999\": invalid port"},
        {server, "kiosk:sec/ret@127.0.0.1:1", "invalid proxy \"***@127.0.0.1:1\": invalid port"},
        {"http://kiosk:secret@" + authority, "", "URL carries user credentials"},
        {"http://kiosk:sec/ret@" + authority, "", "invalid port"},
    };
    for (const auto& c : cases) {
        auto client = make_client(c.base, {.proxy_environment = ProxyEnvironment{c.http_proxy, "", "", ""}});
        const auto config = fetch(client);
        const auto input = post(client);
        const auto screenshot = run(client.post_screenshot("kiosk-07", "png"));
        for (const auto* error : {&config.error(), &input.error(), &screenshot.error()}) {
            const std::string text = error->text();
            EXPECT_EQ(text.find("secret"), std::string::npos) << text;
            EXPECT_EQ(text.find("sec/ret"), std::string::npos) << text;
            EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        }
        if (c.http_proxy.empty()) {
            EXPECT_EQ(config.error().text().rfind("failed to POST config request to http://***@" + authority, 0), 0u)
                << config.error().text();
        }
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST(ManagementClientProxy, HttpsGoesThroughOneTunnel) {
    TrustedTlsServer tls("IP:127.0.0.1");
    tls.server.set_default_reply({.status = 200, .body = std::string(VALID_CONFIG)});
    TunnelProxy proxy;
    kiosk_runtime::Runtime runtime(2, 4);
    ClientOptions options = tls.options;
    options.proxy_environment = ProxyEnvironment{"", "", "http://u:p@127.0.0.1:" + std::to_string(proxy.port()), ""};
    auto client = ManagementClient::create(tls.base_url("127.0.0.1"), options);
    ASSERT_TRUE(client.ok());
    for (int call = 0; call < 2; ++call) {
        const auto config = run_on(runtime, client->fetch_config(CONFIG_REQUEST));
        ASSERT_TRUE(config.ok()) << config.error().text();
    }
    const auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    const std::string authority = "127.0.0.1:" + std::to_string(tls.server.port());
    EXPECT_TRUE(heads[0].starts_with("CONNECT " + authority + " HTTP/1.1\r\n")) << heads[0];
    EXPECT_NE(heads[0].find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos) << heads[0];
    // The server sees the request as if there were no proxy.
    ASSERT_EQ(tls.server.requests().size(), 2u);
    EXPECT_EQ(tls.server.requests()[0].target, "/api/v1/device/config");
    EXPECT_FALSE(tls.server.requests()[0].header("Proxy-Authorization"));
}

TEST(ManagementClientProxy, RefusedTunnelFailsUnderThePostContext) {
    TrustedTlsServer tls("IP:127.0.0.1");
    TunnelProxy proxy(407);
    kiosk_runtime::Runtime runtime(2, 4);
    ClientOptions options = tls.options;
    options.proxy_environment = ProxyEnvironment{"", "127.0.0.1:" + std::to_string(proxy.port()), "", ""};
    auto client = ManagementClient::create(tls.base_url("127.0.0.1"), options);
    ASSERT_TRUE(client.ok());
    const auto input = run_on(runtime, client->post_input_event(INPUT_REQUEST));
    ASSERT_FALSE(input.ok());
    EXPECT_EQ(input.error().text(), "failed to POST input event to " + tls.base_url("127.0.0.1") +
                                        "/api/v1/input: proxy refused the tunnel with status 407");
    EXPECT_EQ(tls.server.connections(), 0u);
}

// ---- Hostile servers ----

// The heap blocks the process holds. Resident memory would also count what
// the allocator keeps for reuse after a 16 MiB reply (per-thread arenas) or,
// under AddressSanitizer, its quarantine of freed blocks.
std::size_t memory_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

const ClientOptions HOSTILE_LIMIT{500ms};
const ClientOptions SIZE_LIMIT{60s};
constexpr int HOSTILE_ROUNDS = 20;
constexpr std::size_t MEMORY_GROWTH_BOUND = 8 * 1024 * 1024;

struct HostileCase {
    std::string name;
    // Made when the case runs: a few of these replies are megabytes, and
    // gtest builds every case's parameters in each process of the program,
    // whichever test it runs.
    std::function<HttpReply()> reply;
    std::string context;  // "post" or "parse"
    std::string cause;    // empty: any
    // Cases about size rather than time get a generous limit: reading 16 MiB
    // in an unoptimised, sanitized build on a busy machine takes seconds.
    ClientOptions limit = HOSTILE_LIMIT;
    int rounds = HOSTILE_ROUNDS;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileServerTest : public ManagementClientTest, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostileServerTest, FailsWithinTheLimitAndLeavesTheClientUsable) {
    const HostileCase& c = GetParam();
    auto client = make_client(server_.base_url(), c.limit);
    const std::string expected_context = c.context == "post"
                                             ? "failed to POST config request to " + server_.base_url() + "/api/v1/device/config"
                                             : "failed to parse config response";
    const auto round = [&] {
        server_.push_reply(c.reply());
        server_.push_reply({.status = 200, .body = std::string(VALID_CONFIG)});
        const auto hostile = fetch(client);
        EXPECT_FALSE(hostile.ok());
        if (!hostile.ok()) {
            EXPECT_EQ(hostile.error().message(), expected_context) << hostile.error().text();
            if (!c.cause.empty()) {
                EXPECT_EQ(hostile.error().chain().back(), c.cause);
            }
        }
        const auto good = fetch(client);
        EXPECT_TRUE(good.ok()) << good.error().text();
    };
    round();
    const std::size_t before = memory_in_use();
    for (int i = 1; i < c.rounds && !testing::Test::HasFailure(); ++i) round();
    const std::size_t after = memory_in_use();
    EXPECT_LT(after, before + MEMORY_GROWTH_BOUND) << "before " << before << " after " << after;
}

const std::string ENDLESS_HEAD = "HTTP/1.1 200 OK\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileServerTest,
    testing::Values(
        // One byte at a time: no single read waits long, the exchange does.
        HostileCase{"trickling_head", [] { return HttpReply{.body = std::string(VALID_CONFIG), .piece_bytes = 1, .pace = 100ms, .pace_head = true}; },
                    "post", "operation timed out"},
        HostileCase{"trickling_body", [] { return HttpReply{.body = std::string(VALID_CONFIG), .piece_bytes = 1, .pace = 100ms}; },
                    "parse", "operation timed out"},
        HostileCase{"endless_body", [] { return HttpReply{.body = std::string(1024, ' '), .raw_head = ENDLESS_HEAD,
                                     .body_repeat = UINT64_MAX, .pace = 10ms}; },
                    "parse", "operation timed out"},
        HostileCase{"announced_100_mib", [] { return HttpReply{.body = std::string(64 * 1024, ' '), .body_repeat = 1600}; },
                    "parse", "reply body exceeds 16777216 bytes", SIZE_LIMIT},
        HostileCase{"unannounced_100_mib", [] { return HttpReply{.body = std::string(64 * 1024, ' '), .raw_head = ENDLESS_HEAD, .body_repeat = 1600}; },
                    "parse", "reply body exceeds 16777216 bytes", SIZE_LIMIT},
        HostileCase{"chunked_100_mib",
                    [] { return HttpReply{.body = "10000\r\n" + std::string(64 * 1024, ' ') + "\r\n",
                     .raw_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", .body_repeat = 1600}; },
                    // The same cut as above: a few rounds are enough here.
                    "parse", "reply body exceeds 16777216 bytes", SIZE_LIMIT, 4},
        // What a chunked body carries besides its data has no limit of its
        // own: a chunk line that never ends, endless trailers.
        HostileCase{"endless_chunk_extension",
                    [] { return HttpReply{.body = std::string(64 * 1024, 'e'),
                     .raw_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;", .body_repeat = 1600}; },
                    "parse", "a chunk line or the trailers of the reply exceed 131072 bytes", SIZE_LIMIT},
        HostileCase{"endless_trailers",
                    [] { return HttpReply{.body = "X-Trailer: " + std::string(1024, 't') + "\r\n",
                     .raw_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n",
                     .body_repeat = 100 * 1024}; },
                    "parse", "a chunk line or the trailers of the reply exceed 131072 bytes", SIZE_LIMIT},
        HostileCase{"deep_json", [] { return HttpReply{.body = std::string(1024 * 1024, '[')}; }, "parse", "", SIZE_LIMIT},
        HostileCase{"huge_header",
                    [] { return HttpReply{.body = "{}",
                     .raw_head = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(1024 * 1024, 'a') + "\r\nContent-Length: 2\r\n\r\n"}; },
                    "post", "reply head exceeds 65536 bytes", SIZE_LIMIT}),
    [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

TEST(ManagementClientTls, RepeatedRefusalsHoldNoMemory) {
    TrustedTlsServer tls("DNS:other.example");
    kiosk_runtime::Runtime runtime(2, 4);
    auto client = ManagementClient::create(tls.base_url("127.0.0.1"), tls.options);
    ASSERT_TRUE(client.ok());
    EXPECT_FALSE(run_on(runtime, client->fetch_config(CONFIG_REQUEST)).ok());
    const std::size_t before = memory_in_use();
    for (int i = 1; i < HOSTILE_ROUNDS; ++i) {
        const auto config = run_on(runtime, client->fetch_config(CONFIG_REQUEST));
        ASSERT_FALSE(config.ok());
        EXPECT_NE(config.error().text().find("certificate verify failed"), std::string::npos) << config.error().text();
    }
    EXPECT_LT(memory_in_use(), before + MEMORY_GROWTH_BOUND);
}

}  // namespace
}  // namespace ruzurizura
