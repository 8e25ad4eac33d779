#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_record.hpp"
#include "curl_fetch.hpp"
#include "server.hpp"

namespace dev_server {
namespace {

using kiosk_test::fetch;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// The server on its own thread on a free loopback port, talked to over
// real HTTP only.
class DevServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, and the empty URL makes the server's own
        // welcome page the default, which the expected replies build from base_.
        server_ = std::make_unique<Server>(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), "");
        // Every reply the server makes, for the check of the API's
        // description; the tests' own requests are no kiosk's, and
        // scripted replies are the tests' words, not the server's.
        server_->observe([](const Exchange& e) {
            if (e.scripted) return;
            // This runs on the server's thread, and the views in e are valid for the length of the
            // call.
            kiosk_test::record_api_message({.kind = "reply",
                                            .method = e.method,
                                            .target = e.target,
                                            .content_type = e.reply_type,
                                            .status = e.status,
                                            .body = e.reply_body});
        });
        // start() has to come before the thread: io_.run() returns at once when the io_context has
        // no work, and the server would then answer nothing.
        server_->start();
        thread_ = std::thread([this] { io_.run(); });
        base_ = server_->base_url();
    }
    void TearDown() override {
        // Without stop() the accept loop would keep run() going and join() would wait forever. The
        // join must happen before the members go, since destroying a joinable std::thread ends the
        // program.
        io_.stop();
        thread_.join();
    }

    // Plays one poll of a kiosk and returns the raw reply body, so tests can compare the exact
    // text, including the order of its keys. A scripted reply with another status needs a direct
    // fetch(), because this helper expects 200.
    std::string config(const std::string& device, const std::string& url = "", bool running = true) {
        auto r = fetch("POST", base_ + "api/v1/device/config",
                       Json{{"device_id", device}, {"current_display_url", url}, {"firefox_running", running},
                            {"error", nullptr}}
                           .dump());
        // An EXPECT, since a gtest ASSERT returns without a value and cannot be used in a function
        // that returns a string.
        EXPECT_EQ(r.status, 200);
        return r.body;
    }
    Json state() { return Json::parse(fetch("GET", base_ + "dev/state").body); }
    // The device goes into the path as given, so the caller must percent-encode it: "b%20c" means
    // the device "b c". Returning the status lets the same helper test both accepted and refused
    // updates.
    long update(const std::string& device, const Json& body) {
        return fetch("POST", base_ + "dev/devices/" + device, body.dump()).status;
    }

    // Declared before server_ so that it is destroyed after it; the server's acceptor depends on
    // this io_context. The 1 is the concurrency hint for a single running thread.
    boost::asio::io_context io_{1};
    std::unique_ptr<Server> server_;
    std::thread thread_;
    // Ends in '/', so paths are appended without a leading slash.
    std::string base_;
};

TEST_F(DevServerTest, NewDeviceIsToldToShowTheWelcomePageAndItsReportIsKept) {
    // The first contact creates the device with the defaults: authorized, the welcome page, the
    // standing command 0 and security mode 0.
    EXPECT_EQ(config("kiosk-07"), R"({"authorized":true,"display_url":")" + base_ +
                                      R"(kiosk/welcome","command":0,"security_mode":0})");
    config("kiosk-07", "about:blank", false);

    Json s = state();
    const Json& d = s["devices"]["kiosk-07"];
    // Both polls count, but the last report is the second one, with about:blank and a browser that
    // is not running.
    EXPECT_EQ(d["reports"], 2);
    EXPECT_EQ(d["last_report"]["current_display_url"], "about:blank");
    EXPECT_EQ(d["last_report"]["firefox_running"], false);
    // Checks the shape of the time alone, since each dot matches any character.
    EXPECT_THAT(d["last_report_time"].get<std::string>(), ::testing::MatchesRegex("....-..-..T..:..:..Z"));
    // An ASSERT, because the next line indexes both entries. The sequence numbers show that the
    // list runs from oldest to newest.
    ASSERT_EQ(s["config_requests"].size(), 2u);
    EXPECT_LT(s["config_requests"][0]["seq"], s["config_requests"][1]["seq"]);
}

TEST_F(DevServerTest, SettingsChangeTheRepliesAndAOneShotCommandIsSentOnce) {
    config("a");
    ASSERT_EQ(update("a", {{"display_url", "http://x.example/"}, {"authorized", false}, {"security_mode", 2}}), 200);
    // The update named three settings, and the command it left out keeps its default 0.
    EXPECT_EQ(config("a"), R"({"authorized":false,"display_url":"http://x.example/","command":0,"security_mode":2})");

    ASSERT_EQ(update("a", {{"command", 3}, {"command_once", true}}), 200);
    EXPECT_EQ(config("a"), R"({"authorized":false,"display_url":"http://x.example/","command":3,"security_mode":2})");
    // After the one-time command 3 has been sent, the next reply carries null rather than going
    // back to the earlier command 0.
    EXPECT_EQ(config("a"), R"({"authorized":false,"display_url":"http://x.example/","command":null,"security_mode":2})");

    // A device id with characters that need escaping in the path.
    ASSERT_EQ(update("b%20c", {{"command", nullptr}}), 200);
    // The path spelled the id as "b%20c" and the JSON body has it plain, yet both reach one
    // device. It was created by the update before its first poll, and the settings not named there
    // have their defaults.
    EXPECT_EQ(config("b c"), R"({"authorized":true,"display_url":")" + base_ +
                                 R"(kiosk/welcome","command":null,"security_mode":0})");
}

TEST_F(DevServerTest, BadInputIsRejectedAndChangesNothing) {
    // The cases cover broken JSON, missing or wrongly typed fields, values out of range, a bad
    // escape, a wrong method and unknown paths. The update with command 7 also carries a valid
    // URL, to show that one bad field rejects the whole update. The page name "..%2Fetc" is judged
    // without decoding it.
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        long status;
    } cases[] = {
        {"POST", "api/v1/device/config", "{not json", 400},
        {"POST", "api/v1/device/config", R"({"current_display_url":""})", 400},
        {"POST", "api/v1/input", R"({"device_id":"a","source":"0","id":"x"})", 400},
        {"GET", "api/v1/device/config", "", 405},
        {"POST", "dev/devices/a", R"({"display_url":"http://new/","command":7})", 400},
        {"POST", "dev/devices/a", R"({"security_mode":3})", 400},
        {"POST", "dev/devices/a%zz", R"({})", 400},
        {"POST", "dev/mappings", R"({"source":0,"id":"x","action":{"Restart":"x"}})", 400},
        {"POST", "dev/mappings", R"({"source":0,"id":"x","action":{"DomChange":{"dom_element_id":"b"}}})", 400},
        {"GET", "kiosk/..%2Fetc", "", 404},
        {"GET", "kiosk/<script>", "", 404},
        {"GET", "nothing-here", "", 404},
    };
    for (const auto& c : cases) {
        // Names the request in a failure message, since the cases share one EXPECT line.
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        EXPECT_EQ(fetch(c.method, base_ + c.path, c.body).status, c.status);
    }
    Json s = state();
    // Several cases name the device "a", so its absence shows that a refused request does not
    // create a device either.
    EXPECT_FALSE(s["devices"].contains("a"));
    EXPECT_TRUE(s["mappings"].empty());
}

// One POST with the headers a browser's page could set, over a socket of
// its own; gives the status.
unsigned post_as_page(unsigned short port, const std::string& target, const std::string& content_type,
                      const std::string& origin, const std::string& body) {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!content_type.empty()) req.set(http::field::content_type, content_type);
    if (!origin.empty()) req.set(http::field::origin, origin);
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res.result_int();
}

// A page of another site may post to a server on loopback: a form, or a
// script's request with a type that needs no permission (text/plain,
// form data), and even JSON in a request the browser sends unasked. Only
// the server's own pages and the daemon, which sends no Origin, may post,
// and only JSON (a picture for a screenshot).
TEST_F(DevServerTest, RefusesRequestsAnotherSiteCanSend) {
    const std::string own = base_.substr(0, base_.size() - 1);  // "http://127.0.0.1:PORT"
    const std::string evil = "https://evil.example";
    const std::string command = R"({"command":3})";
    const std::string report = R"({"device_id":"evil","current_display_url":"","firefox_running":true,"error":null})";
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "p";
    struct Case {
        const char* target;
        const char* type;
        std::string origin;
        std::string body;
        unsigned status;
    };
    const Case cases[] = {
        {"/dev/devices/evil", "text/plain", evil, command, 403},
        {"/dev/devices/evil", "text/plain", "", command, 415},
        {"/dev/devices/evil", "application/x-www-form-urlencoded", "", command, 415},
        {"/dev/devices/evil", "multipart/form-data; boundary=x", own, command, 415},
        {"/dev/devices/evil", "", "", command, 415},
        {"/dev/devices/evil", "application/json", evil, command, 403},
        {"/dev/devices/evil", "application/json", "null", command, 403},
        {"/dev/devices/evil", "application/json", "http://127.0.0.1:1", command, 403},
        {"/dev/devices/evil", "application/json", "http://localhost", command, 403},
        {"/dev/mappings", "text/plain", "", R"({"source":0,"id":"x","action":{"UrlChange":"http://e/"}})", 415},
        {"/dev/load", "text/plain", evil, R"({"devices":{"evil":{"command":3}}})", 403},
        {"/api/v1/device/config", "text/plain", "", report, 415},
        {"/api/v1/device/config", "application/json", evil, report, 403},
        {"/api/v1/input", "text/plain", "", R"({"device_id":"evil","source":0,"id":"x"})", 415},
        {"/api/v1/device/health?device_id=evil", "application/json", evil, "{}", 403},
        {"/api/v1/device/screenshot?device_id=evil", "image/png", evil, png, 403},
        {"/kiosk/report", "text/plain", "", "{}", 415},
        {"/kiosk/report", "application/json", evil, "{}", 403},
        // The control page's and the kiosk pages' own requests, and the daemon's.
        {"/dev/devices/good", "application/json", own, command, 200},
        {"/dev/devices/good", "Application/JSON; charset=utf-8", "", command, 200},
        {"/kiosk/report", "application/json", own, "{}", 200},
        {"/api/v1/device/config", "application/json", "", R"({"device_id":"good"})", 200},
        {"/api/v1/device/screenshot?device_id=good", "image/png", "", png, 200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(post_as_page(server_->port(), c.target, c.type, c.origin, c.body), c.status)
            << c.target << " " << c.type << " from " << c.origin;
    }
    Json s = state();
    EXPECT_FALSE(s["devices"].contains("evil"));
    EXPECT_EQ(s["devices"]["good"]["command"], 3);
    EXPECT_TRUE(s["mappings"].empty());
    EXPECT_TRUE(s["input_requests"].empty());
    EXPECT_EQ(s["config_requests"].size(), 1u);
    EXPECT_EQ(s["page_reports"].size(), 1u);
}

TEST_F(DevServerTest, InputEventsGetTheirMappedAction) {
    const Json dom = {{"DomChange", {{"dom_element_id", "banner"}, {"dom_attribute", "class"}, {"dom_new_value", "alert"}}}};
    ASSERT_EQ(fetch("POST", base_ + "dev/mappings", Json{{"source", 0}, {"id", "04A1B2"}, {"action", dom}}.dump()).status, 200);
    ASSERT_EQ(fetch("POST", base_ + "dev/mappings",
                    Json{{"source", 1}, {"id", "3"}, {"action", {{"UrlChange", "http://y.example/"}}}}.dump())
                  .status,
              200);
    // A mapping is found by source and id together: "04A1B2" is mapped for source 0 and gives null
    // for source 1, and "3" the other way round.
    struct Case {
        int source;
        const char* id;
        const char* reply;
    } cases[] = {
        {0, "04A1B2", R"({"action":{"DomChange":{"dom_element_id":"banner","dom_attribute":"class","dom_new_value":"alert"}}})"},
        {1, "3", R"({"action":{"UrlChange":"http://y.example/"}})"},
        {1, "04A1B2", R"({"action":null})"},
        {0, "3", R"({"action":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto r = fetch("POST", base_ + "api/v1/input", Json{{"device_id", "k"}, {"source", c.source}, {"id", c.id}}.dump());
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.reply);
    }
    // Removing a mapping.
    fetch("POST", base_ + "dev/mappings", Json{{"source", 1}, {"id", "3"}, {"action", nullptr}}.dump());
    // Once removed, the key answers like one that was never mapped.
    EXPECT_EQ(fetch("POST", base_ + "api/v1/input", R"({"device_id":"k","source":1,"id":"3"})").body, R"({"action":null})");
    // Four requests from the table and one after the removal make five; the posts to /dev/mappings
    // are not input events.
    EXPECT_EQ(state()["input_requests"].size(), 5u);
}

TEST_F(DevServerTest, ScriptedRepliesComeFirstInOrder) {
    // Queues two replies for device "s". The first has a status and a body; the second leaves out
    // the status, which then is 200, and adds a delay of 300 ms.
    ASSERT_EQ(update("s", {{"scripted", {{{"status", 503}, {"body", R"({"authorized":true})"}}, {{"body", "{"}, {"delay_ms", 300}}}}}),
              200);
    auto first = fetch("POST", base_ + "api/v1/device/config", R"({"device_id":"s"})");
    EXPECT_EQ(first.status, 503);
    // Taken after the first reply, so that the measured time belongs to the delayed one.
    const auto start = std::chrono::steady_clock::now();
    auto second = fetch("POST", base_ + "api/v1/device/config", R"({"device_id":"s"})");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(second.status, 200);
    // A scripted body is sent as it is, even when it is not valid JSON, which lets a tester see
    // how a kiosk copes with it.
    EXPECT_EQ(second.body, "{");
    // With both scripted replies used up, the server makes its own again.
    EXPECT_THAT(config("s"), HasSubstr(R"("command":0)"));
}

TEST_F(DevServerTest, KioskPageReportsWhatItShows) {
    // The query is cut off before the page name is read, so the name is still "welcome".
    auto page = fetch("GET", base_ + "kiosk/welcome?x=1");
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.content_type, HasSubstr("text/html"));
    EXPECT_THAT(page.body, HasSubstr(R"(<h1 id="banner" class="normal">welcome</h1>)"));
    EXPECT_THAT(page.body, HasSubstr("/kiosk/report"));

    // No browser runs here, so the test posts what the page's script would send after a DomChange.
    // The report must come back from the state unchanged.
    const Json report = {{"url", base_ + "kiosk/welcome"}, {"elements", {{"banner", {{"id", "banner"}, {"class", "alert"}}}}}};
    EXPECT_EQ(fetch("POST", base_ + "kiosk/report", report.dump()).status, 200);
    Json s = state();
    ASSERT_EQ(s["page_reports"].size(), 1u);
    EXPECT_EQ(s["page_reports"][0]["report"], report);
}

TEST_F(DevServerTest, ControlPageAndSavedStateLoad) {
    auto page = fetch("GET", base_);
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("/dev/state"));
    EXPECT_THAT(page.body, HasSubstr("device-form"));

    // The device gives just a URL and a command; the reply below shows that the other settings get
    // their defaults.
    const Json saved = {{"devices", {{"k1", {{"display_url", "http://z.example/"}, {"command", 0}}}}},
                        {"mappings", {{{"source", 1}, {"id", "0"}, {"action", {{"UrlChange", "http://w.example/"}}}}}}};
    ASSERT_EQ(fetch("POST", base_ + "dev/load", saved.dump()).status, 200);
    EXPECT_EQ(config("k1"), R"({"authorized":true,"display_url":"http://z.example/","command":0,"security_mode":0})");
    EXPECT_EQ(state()["mappings"].size(), 1u);
    // A bad document leaves the state alone.
    EXPECT_EQ(fetch("POST", base_ + "dev/load", R"({"devices":{"k2":{"command":9}}})").status, 400);
    // Command 9 is out of range, and the refused document must not leave k2 behind.
    EXPECT_FALSE(state()["devices"].contains("k2"));
}

TEST_F(DevServerTest, AsksForScreenshotsWhenToldAndShowsTheLatestOfEachDevice) {
    // Devices are asked only when the server is told to (the program is by
    // default), and each can be switched on its own.
    EXPECT_EQ(Json::parse(config("quiet")).count("screenshot"), 0u);
    server_->state().ask_for_screenshots(true);
    // The colon in the id is there on purpose: it appears as %3A in the upload's query and in the
    // picture's path, so both decoders are exercised.
    EXPECT_EQ(Json::parse(config("kiosk:07"))["screenshot"], true);
    ASSERT_EQ(update("kiosk:07", {{"screenshot", false}}), 200);
    EXPECT_EQ(Json::parse(config("kiosk:07")).count("screenshot"), 0u);
    // The setting takes a boolean, and the string "yes" is refused.
    EXPECT_EQ(update("kiosk:07", {{"screenshot", "yes"}}), 400);

    const std::string upload = base_ + "api/v1/device/screenshot?device_id=kiosk%3A07";
    // Larger than the request parser's default limit, as a full-screen
    // picture can be.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3 * 1024 * 1024, 'p');
    struct Case {
        const char* name;
        std::string url;
        std::string body;
        std::string type;
        long status;
    };
    // The accepted picture comes last, after each way of being refused: no device, a body without
    // the PNG signature, and the right bytes under the wrong content type, which gives 415 rather
    // than 400. It is accepted although the device was switched off above.
    const Case cases[] = {
        {"no device", base_ + "api/v1/device/screenshot", png, "image/png", 400},
        {"not a PNG", upload, "GIF89a", "image/png", 400},
        {"JSON type", upload, png, "application/json", 415},
        {"picture", upload, png, "image/png", 200},
    };
    for (const auto& c : cases) EXPECT_EQ(fetch("POST", c.url, c.body, c.type).status, c.status) << c.name;

    const auto shown = fetch("GET", base_ + "dev/screenshots/kiosk%3A07.png");
    EXPECT_EQ(shown.status, 200);
    EXPECT_EQ(shown.content_type, "image/png");
    // Compared with EXPECT_TRUE so that a failure prints the size and not 3145736 bytes of
    // picture.
    EXPECT_TRUE(shown.body == png) << shown.body.size() << " bytes";
    EXPECT_EQ(state()["devices"]["kiosk:07"]["screenshot_bytes"], png.size());
    EXPECT_NE(state()["devices"]["kiosk:07"]["screenshot_time"], "");
    // The device "quiet" has polled but sent no picture, which gives 404.
    EXPECT_EQ(fetch("GET", base_ + "dev/screenshots/quiet.png").status, 404);
    // The method is checked before the query is looked at, so a GET gets 405 even with a valid
    // device id.
    EXPECT_EQ(fetch("GET", upload).status, 405);
}

TEST_F(DevServerTest, AsksForHealthWhenToldKeepsTheLatestReportAndFlagsAStaleOne) {
    // The server's clock, moved by the test.
    std::atomic<std::int64_t> offset_ms{0};
    const auto start = std::chrono::steady_clock::now();
    // The clock stands still unless the test moves offset_ms, which makes ages exact. The offset
    // is atomic because the server's thread reads it while the test's thread writes it.
    server_->state().set_clock([&] { return start + std::chrono::milliseconds(offset_ms.load()); });

    EXPECT_EQ(Json::parse(config("quiet")).count("health"), 0u);
    server_->state().ask_for_health(true);
    EXPECT_EQ(Json::parse(config("kiosk:07"))["health"], true);
    ASSERT_EQ(update("kiosk:07", {{"health", false}}), 200);
    EXPECT_EQ(Json::parse(config("kiosk:07")).count("health"), 0u);
    EXPECT_EQ(update("kiosk:07", {{"health", "yes"}}), 400);
    ASSERT_EQ(update("kiosk:07", {{"health", true}}), 200);
    Json d = state()["devices"]["kiosk:07"];
    EXPECT_EQ(d["health"], true);
    // A device that is asked but has not reported yet shows null.
    EXPECT_TRUE(d["health_report"].is_null());
    EXPECT_EQ(d["health_stale"], false) << "nothing to be stale yet";

    const std::string upload = base_ + "api/v1/device/health?device_id=kiosk%3A07";
    const std::string report = R"({"device_id":"kiosk:07","version":"0.1.0","system":{"uptime_s":1.5}})";
    struct Case {
        const char* name;
        std::string url;
        std::string body;
        std::string type;
        long status;
    };
    // The valid report comes last and arrives while the offset is still 0, so the ages below count
    // from there.
    const Case cases[] = {
        {"no device", base_ + "api/v1/device/health", report, "application/json", 400},
        {"not JSON", upload, "{oops", "application/json", 400},
        {"not an object", upload, "[1]", "application/json", 400},
        {"PNG type", upload, report, "image/png", 415},
        {"report", upload, report, "application/json", 200},
    };
    for (const auto& c : cases) EXPECT_EQ(fetch("POST", c.url, c.body, c.type).status, c.status) << c.name;
    EXPECT_EQ(fetch("GET", upload).status, 405);

    offset_ms = 1000;
    d = state()["devices"]["kiosk:07"];
    EXPECT_EQ(d["health_report"], Json::parse(report));
    EXPECT_NE(d["health_time"], "");
    // Exactly 1000, since no real time enters into it.
    EXPECT_EQ(d["health_age_ms"], 1000);
    EXPECT_EQ(d["health_stale"], false);
    // Three poll periods without a new report.
    offset_ms = HEALTH_STALE_AFTER.count() + 1;
    // The offset is now one millisecond past the limit, which is enough to flag the report.
    EXPECT_EQ(state()["devices"]["kiosk:07"]["health_stale"], true);
    // A device no longer asked is not expected to report.
    ASSERT_EQ(update("kiosk:07", {{"health", false}}), 200);
    // The report is as old as before; switching the health request off is what clears the flag.
    EXPECT_EQ(state()["devices"]["kiosk:07"]["health_stale"], false);
    // The word stands in the control page's script whatever the devices' state, so this checks
    // that the page has the code to show it.
    EXPECT_THAT(fetch("GET", base_).body, HasSubstr("STALE"));
    // The earlier clock refers to local variables of this test, while the server's thread runs on
    // until TearDown(). Replacing it here keeps the server from reading them after they are gone.
    server_->state().set_clock([] { return std::chrono::steady_clock::now(); });
}

// The API description it serves is the document in the source tree, as it is.
TEST_F(DevServerTest, ServesTheApiDescription) {
    // Binary mode keeps line ends as they are in the file, as the comparison is byte for byte.
    // KIOSK_SOURCE_DIR has to come from the build as a string.
    std::ifstream in(std::string(KIOSK_SOURCE_DIR) + "/docs/management-api.yaml", std::ios::binary);
    // Stops here when the file cannot be opened, instead of comparing the reply with an empty
    // document.
    ASSERT_TRUE(in);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto served = fetch("GET", base_ + "api/openapi.yaml");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.content_type, "application/yaml");
    EXPECT_TRUE(served.body == document) << served.body.size() << " bytes served, " << document.size() << " in the file";
    EXPECT_THAT(served.body, HasSubstr("openapi: 3.1.0"));
    EXPECT_EQ(fetch("POST", base_ + "api/openapi.yaml", "{}").status, 405);
}

}  // namespace
}  // namespace dev_server
