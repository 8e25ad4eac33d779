// The setup screen: what its page says (and that outside text cannot
// change the page), and its watch for the server's address, with a
// configuration file in a temporary folder.
#include "server/setup_screen.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "channel.hpp"
#include "browser/local_pages.hpp"
#include "log_capture.hpp"
#include "temp_folder.hpp"
#include "task.hpp"

namespace ruzurizura {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(SetupPageTest, SaysWhoTheKioskIsWhereItIsAndWhereTheAddressGoes) {
    SetupPageFacts facts;
    facts.device_id = std::string("00:1a:2b:3c:4d:5e");
    facts.addresses = {{"eth0", {"192.0.2.7", "2001:db8::7", "fe80::21a:2bff:fe3c:4d5e"}}, {"wlan0", {"198.51.100.3"}}};
    const std::string html = setup_page_html(facts);
    for (const char* part : {"no management server", "00:1a:2b:3c:4d:5e", "<th>eth0</th>",
                             "192.0.2.7<br>2001:db8::7<br>fe80::21a:2bff:fe3c:4d5e", "<th>wlan0</th><td>198.51.100.3</td>",
                             "/boot/firmware/custom_config.json", "kiosk_server_dns",
                             R"({"kiosk_server_dns": "https://kiosk.example.org"})",
                             "KIOSK_SERVER_URL=https://kiosk.example.org", "/etc/default/ruzurizura",
                             "systemctl restart ruzurizura@tty1", "background: #1b3a5c", "color: #ffffff"})
        EXPECT_NE(html.find(part), std::string::npos) << part;
    // Nothing runs and nothing is fetched: no script, no outside resource.
    for (const char* absent : {"<script", "src=", "href=", "url(", "@import", "http://"})
        EXPECT_EQ(html.find(absent), std::string::npos) << absent;
    EXPECT_NE(html.find("default-src 'none'"), std::string::npos);

    facts.addresses.clear();
    EXPECT_NE(setup_page_html(facts).find("No network address yet."), std::string::npos);
    facts.device_id = Error("eth0 MAC address not found");
    const std::string unknown = setup_page_html(facts);
    EXPECT_NE(unknown.find("eth0 MAC address not found: set DEVICE_ID in /etc/default/ruzurizura"), std::string::npos);
}

TEST(SetupPageTest, ABootPartitionThatIsNotMountedIsSaidFirst) {
    SetupPageFacts facts;
    facts.device_id = std::string("00:1a:2b:3c:4d:5e");
    EXPECT_NE(setup_page_html(facts).find("<h1>This kiosk has no management server yet</h1>"), std::string::npos);
    facts.boot_partition_mounted = false;
    const std::string html = setup_page_html(facts);
    EXPECT_NE(html.find("<h1>The boot partition is not mounted</h1>\n<p>Nothing is mounted on <code>/boot/firmware</code>"),
              std::string::npos)
        << html;
    EXPECT_EQ(html.find("no management server"), std::string::npos);
    // The rest of the page stays: who the kiosk is, and the other way to set the server.
    for (const char* part : {"00:1a:2b:3c:4d:5e", "KIOSK_SERVER_URL=https://kiosk.example.org"})
        EXPECT_NE(html.find(part), std::string::npos) << part;
}

TEST(SetupPageTest, OutsideTextIsEscaped) {
    const std::string hostile = "</p><script>alert(\"x\")</script><img src='y' onerror=z>&amp;";
    const std::string escaped =
        "&lt;/p&gt;&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&lt;img src=&#39;y&#39; onerror=z&gt;&amp;amp;";
    EXPECT_EQ(escape_html(hostile), escaped);
    SetupPageFacts facts;
    facts.device_id = hostile;
    facts.addresses = {{hostile, {hostile}}};
    facts.config_file = "/boot/" + hostile;
    EXPECT_EQ(count(setup_page_html(facts), escaped), 4u);
    facts.device_id = Error(hostile);
    const std::string html = setup_page_html(facts);
    EXPECT_EQ(count(html, escaped), 4u);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("<img"), std::string::npos);
}

TEST(SetupPageTest, TheSettingIsOnForOneOnly) {
    const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"", false}, {"1", true}, {"0", false},
                                                  {"yes", false}, {"true", false}, {" 1", false}, {"11", false}};
    for (const auto& [value, on] : cases) EXPECT_EQ(setup_screen_enabled(value), on) << (value ? value : "(unset)");
}

TEST(SetupPageTest, TheKiosksAddressesLeaveLoopbackOut) {
    for (const auto& interface : list_interface_addresses()) {
        EXPECT_NE(interface.interface, "lo");
        EXPECT_FALSE(interface.addresses.empty());
        for (const auto& address : interface.addresses) {
            EXPECT_NE(address, "127.0.0.1") << interface.interface;
            EXPECT_NE(address, "::1") << interface.interface;
        }
    }
}

// A state folder and a boot partition of their own, and network addresses
// the test sets.
class SetupScreenWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings_.sources.config_file = dir_ / "custom_config.json";
        // The test's folder stands for a boot partition that is mounted.
        settings_.sources.mount_table = dir_ / "mountinfo";
        set_mounted(true);
        settings_.sources.env = [](const char*) { return std::optional<std::string>(); };
        settings_.sources.interfaces = [] {
            return std::vector<NetworkInterface>{{"eth0", HardwareAddress{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}}};
        };
        settings_.content_folder = dir_ / "content";
        settings_.interval = 10ms;
        settings_.addresses = [this] {
            std::lock_guard lock(mutex_);
            ++checks_;
            return addresses_;
        };
    }
    // Lists the boot partition in the mount table, or leaves it out.
    void set_mounted(bool mounted) {
        const fs::path part = dir_ / "mountinfo.part";
        {
            std::ofstream table(part);
            table << "22 1 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n";
            if (mounted)
                table << "36 25 179:1 / " << fs::canonical(dir_).string()
                      << " rw,relatime shared:7 - vfat /dev/mmcblk0p1 rw\n";
        }
        fs::rename(part, settings_.sources.mount_table);
    }
    void set_addresses(std::vector<InterfaceAddresses> addresses) {
        std::lock_guard lock(mutex_);
        addresses_ = std::move(addresses);
    }
    unsigned checks() {
        std::lock_guard lock(mutex_);
        return checks_;
    }
    // Replaces the configuration file as an operator's editor would.
    void write_config(const std::string& content) {
        const fs::path part = dir_ / "custom_config.json.part";
        std::ofstream(part) << content;
        fs::rename(part, settings_.sources.config_file);
    }
    std::string page() {
        std::ifstream in(settings_.content_folder / SETUP_PAGE_FILE_NAME);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    kiosk_runtime::Runtime runtime{2, 2};
    const kiosk_test::TempFolder folder_{"kiosk-setup-screen-test"};
    const fs::path dir_ = folder_.path();
    SetupScreenSettings settings_;
    std::mutex mutex_;
    std::vector<InterfaceAddresses> addresses_ = {{"eth0", {"192.0.2.7"}}};
    unsigned checks_ = 0;
};

// The next request, within a bound on a hang.
kiosk_runtime::Awaitable<std::optional<BidiRequest>> next_request(BidiReceiver& requests) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, 60s);
    auto got = co_await (requests.recv() || limit.async_wait(asio::use_awaitable));
    if (got.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(got));
}

// What the screen asks for first: its page, then the browser's start.
// Each request is named before it is compared: g++ 12 may destroy a
// temporary of a co_await expression twice.
kiosk_runtime::Awaitable<void> expect_page_then_start(BidiReceiver& requests, const std::string& url) {
    auto first = co_await next_request(requests);
    EXPECT_EQ(first, BidiRequest(Navigate{url}));
    auto second = co_await next_request(requests);
    EXPECT_EQ(second, BidiRequest(StartBrowser{}));
}

// Waits until `done` holds, checking at every turn of the watch.
kiosk_runtime::Awaitable<bool> until(const std::function<bool()>& done) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 6000; ++i) {
        if (done()) co_return true;
        pause.expires_after(10ms);
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_return false;
}

TEST_F(SetupScreenWatchTest, ShowsThePageFollowsTheAddressesAndGoesOnOnceTheServerIsSet) {
    kiosk_test::LogCapture capture("info");
    auto [sender, receiver] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
    const std::string url = local_page_url(settings_.content_folder / SETUP_PAGE_FILE_NAME);
    auto watching = kiosk_runtime::spawn(show_setup_screen(std::move(sender), settings_), runtime.executor());

    runtime.block_on([&]() -> kiosk_runtime::Awaitable<void> {
        co_await expect_page_then_start(receiver, url);
    }());
    EXPECT_TRUE(is_local_page(url, settings_.content_folder));
    EXPECT_NE(page().find("00:1a:2b:3c:4d:5e"), std::string::npos);
    EXPECT_NE(page().find("192.0.2.7"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((settings_.content_folder / SETUP_PAGE_FILE_NAME).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(capture->messages(spdlog::level::info),
              std::vector<std::string>{"no management server configured: showing the setup screen " +
                                       (settings_.content_folder / SETUP_PAGE_FILE_NAME).string() +
                                       "; waiting for kiosk_server_dns in " + settings_.sources.config_file.string() +
                                       " (read every 10 ms), or KIOSK_SERVER_URL in /etc/default/ruzurizura and a "
                                       "restart"});

    // New addresses: the page is written again and shown again.
    set_addresses({{"eth0", {"192.0.2.7", "2001:db8::7"}}});
    runtime.block_on([&]() -> kiosk_runtime::Awaitable<void> {
        auto again = co_await next_request(receiver);
        EXPECT_EQ(again, BidiRequest(Navigate{url}));
    }());
    EXPECT_NE(page().find("2001:db8::7"), std::string::npos);

    // A file without a usable address is named once, however often it is
    // read; the watch goes on.
    write_config(R"({"kiosk_server_dns": "  "})");
    const unsigned before = checks();
    EXPECT_TRUE(runtime.block_on(until([&] { return checks() >= before + 5; })));
    EXPECT_EQ(capture->messages(spdlog::level::warn),
              std::vector<std::string>{"not using " + settings_.sources.config_file.string() +
                                       ": kiosk_server_dns is blank"});
    EXPECT_FALSE(watching.is_finished());

    write_config(R"({"kiosk_server_dns": "http://kiosk:secret@192.0.2.10:8080"})");
    auto ended = runtime.block_on(watching.join());
    ASSERT_TRUE(ended.joined());
    auto config = std::move(ended.value());
    ASSERT_TRUE(config.ok()) << config.error().text();
    EXPECT_EQ(config->server_url, "http://kiosk:secret@192.0.2.10:8080");
    EXPECT_EQ(config->device_id, "00:1a:2b:3c:4d:5e");
    EXPECT_TRUE(capture->contains(spdlog::level::info,
                                  "management server configured (http://***@192.0.2.10:8080): leaving the setup screen"));
}

TEST_F(SetupScreenWatchTest, AFileTheStartNamedAlreadyIsNamedAgainOnlyForANewReason) {
    // As flashed: the file is there, its address blank; the start said so.
    write_config(R"({"kiosk_server_dns": ""})");
    kiosk_test::LogCapture capture("info");
    auto [sender, receiver] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
    auto watching = kiosk_runtime::spawn(show_setup_screen(std::move(sender), settings_), runtime.executor());
    EXPECT_TRUE(runtime.block_on(until([&] { return checks() >= 5; })));
    EXPECT_TRUE(capture->messages(spdlog::level::warn).empty());
    write_config("{");
    EXPECT_TRUE(runtime.block_on(until([&] { return !capture->messages(spdlog::level::warn).empty(); })));
    const unsigned before = checks();
    EXPECT_TRUE(runtime.block_on(until([&] { return checks() >= before + 3; })));
    const auto warnings = capture->messages(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("not using " + settings_.sources.config_file.string() + ": not valid JSON", 0), 0u)
        << warnings[0];
    write_config(R"({"kiosk_server_dns": "http://192.0.2.10:8080"})");
    EXPECT_TRUE(runtime.block_on(watching.join()).joined());
    (void)receiver;
}

TEST_F(SetupScreenWatchTest, APageThatCannotBeWrittenIsOneWarningAndTheWatchGoesOn) {
    kiosk_test::LogCapture capture("info");
    settings_.content_folder = dir_ / "missing" / "content";
    auto [sender, receiver] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
    auto watching = kiosk_runtime::spawn(show_setup_screen(std::move(sender), settings_), runtime.executor());
    runtime.block_on([&]() -> kiosk_runtime::Awaitable<void> {
        (void)co_await next_request(receiver);
        (void)co_await next_request(receiver);
    }());
    const auto warnings = capture->messages(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("failed to write the setup screen to " +
                                    (settings_.content_folder / SETUP_PAGE_FILE_NAME).string() + ": ",
                                0),
              0u)
        << warnings[0];
    write_config(R"({"kiosk_server_dns": "http://192.0.2.10:8080"})");
    auto ended = runtime.block_on(watching.join());
    ASSERT_TRUE(ended.joined());
    EXPECT_TRUE(ended.value().ok());
}

// Why the setup screen is up, on the page, in its first line and in the
// status line: the boot partition not mounted, or no server in what is.
TEST_F(SetupScreenWatchTest, SaysWhetherTheBootPartitionIsMountedAndFollowsItsMount) {
    struct Case {
        const char* name;
        bool mounted;
        std::optional<std::string> config;
        const char* heading;
        const char* reason;
    };
    const Case cases[] = {
        {"mounted with a config without a server", true, R"({"kiosk_server_dns": ""})",
         "<h1>This kiosk has no management server yet</h1>", "no management server configured"},
        {"mounted without config", true, std::nullopt, "<h1>This kiosk has no management server yet</h1>",
         "no management server configured"},
        {"not mounted", false, std::nullopt, "<h1>The boot partition is not mounted</h1>",
         "the boot partition is not mounted ({dir})"},
    };
    const std::string page_file = (settings_.content_folder / SETUP_PAGE_FILE_NAME).string();
    const std::string url = local_page_url(settings_.content_folder / SETUP_PAGE_FILE_NAME);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(settings_.sources.config_file);
        if (c.config) write_config(*c.config);
        set_mounted(c.mounted);
        auto health = std::make_shared<ServiceHealth>();
        health->setup_screen = true;
        settings_.health = health;
        kiosk_test::LogCapture capture("info");
        auto [sender, receiver] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
        auto watching = kiosk_runtime::spawn(show_setup_screen(std::move(sender), settings_), runtime.executor());
        runtime.block_on([&]() -> kiosk_runtime::Awaitable<void> {
            co_await expect_page_then_start(receiver, url);
        }());
        EXPECT_NE(page().find(c.heading), std::string::npos) << page();
        EXPECT_EQ(health->boot_partition_unmounted, !c.mounted);
        const std::string reason = fmt::format(fmt::runtime(c.reason), fmt::arg("dir", dir_.string()));
        EXPECT_EQ(capture->messages(spdlog::level::info),
                  std::vector<std::string>{reason + ": showing the setup screen " + page_file +
                                           "; waiting for kiosk_server_dns in " +
                                           settings_.sources.config_file.string() +
                                           " (read every 10 ms), or KIOSK_SERVER_URL in /etc/default/ruzurizura and "
                                           "a restart"});

        // Mounted, or taken away, while the screen is up: the page says so.
        set_mounted(!c.mounted);
        runtime.block_on([&]() -> kiosk_runtime::Awaitable<void> {
            auto again = co_await next_request(receiver);
            EXPECT_EQ(again, BidiRequest(Navigate{url}));
        }());
        EXPECT_EQ(health->boot_partition_unmounted, c.mounted);
        EXPECT_TRUE(capture->contains(spdlog::level::info,
                                      "the boot partition " + dir_.string() +
                                          (c.mounted ? " is not mounted any more" : " is mounted now") +
                                          ": showing it on the setup screen"));
        set_mounted(true);
        write_config(R"({"kiosk_server_dns": "http://192.0.2.10:8080"})");
        auto ended = runtime.block_on(watching.join());
        ASSERT_TRUE(ended.joined());
        EXPECT_TRUE(ended.value().ok());
    }
}

}  // namespace
}  // namespace ruzurizura
