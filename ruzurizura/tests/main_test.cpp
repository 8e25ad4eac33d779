// Start-up: the device configuration rules, the log line, the filter, and
// the binary's behaviour without a server address.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "log_capture.hpp"
#include "custom_config.hpp"
#include "main.hpp"

namespace {

namespace fs = std::filesystem;
using ruzurizura::ConfigSources;
using ruzurizura::NetworkInterface;

constexpr std::array<std::uint8_t, 6> MAC{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const std::string NOT_FOUND_PREFIX = "kiosk_server_dns not found in ";

struct ConfigCase {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at all
    std::map<std::string, std::string> env;
    std::vector<NetworkInterface> interfaces;
    std::string expected_url;     // empty with expected_error set
    std::string expected_id;
    std::string expected_error;   // "" for success; NOT_FOUND marks the server error
};

const std::vector<NetworkInterface> ETH0{{"lo", std::array<std::uint8_t, 6>{}}, {"eth0", MAC}};
const std::map<std::string, std::string> ENV_URL{{"KIOSK_SERVER_URL", "http://env:8080"}, {"DEVICE_ID", "dev"}};
constexpr const char* NOT_FOUND = "NOT_FOUND";

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

const ConfigCase CONFIG_CASES[] = {
    {"file_value_used", R"({"kiosk_server_dns": "http://file:1"})", ENV_URL, {}, "http://file:1", "dev", ""},
    {"surrounding_blanks_kept", R"({"kiosk_server_dns": " http://file:1 "})", {{"DEVICE_ID", "d"}}, {},
     " http://file:1 ", "d", ""},
    {"other_members_ignored", R"({"a":[1,{"b":2}],"kiosk_server_dns":"x","c":null})", {{"DEVICE_ID", "d"}}, {}, "x",
     "d", ""},
    {"white_space_around_object", " \t\r\n{\"kiosk_server_dns\":\"x\"}\n\n", {{"DEVICE_ID", "d"}}, {}, "x", "d", ""},
    {"blank_value_falls_back", R"({"kiosk_server_dns": "  "})", ENV_URL, {}, "http://env:8080", "dev", ""},
    {"unicode_blank_falls_back", "{\"kiosk_server_dns\": \"\xE3\x80\x80\xC2\xA0\"}", ENV_URL, {}, "http://env:8080",
     "dev", ""},
    {"blank_value_no_env", R"({"kiosk_server_dns": "  "})", {{"DEVICE_ID", "d"}}, {}, "", "", NOT_FOUND},
    {"null_falls_back", R"({"kiosk_server_dns": null})", ENV_URL, {}, "http://env:8080", "dev", ""},
    {"absent_falls_back", R"({"other": "x"})", ENV_URL, {}, "http://env:8080", "dev", ""},
    {"number_invalidates_file", R"({"kiosk_server_dns": 5})", ENV_URL, {}, "http://env:8080", "dev", ""},
    {"object_invalidates_file", R"({"kiosk_server_dns": {"a":"b"}})", ENV_URL, {}, "http://env:8080", "dev", ""},
    {"duplicate_invalidates_file", R"({"kiosk_server_dns": "a", "kiosk_server_dns": "b"})", ENV_URL, {},
     "http://env:8080", "dev", ""},
    {"duplicate_null_invalidates_file", R"({"kiosk_server_dns": null, "kiosk_server_dns": "b"})", ENV_URL, {},
     "http://env:8080", "dev", ""},
    {"nested_same_key_is_not_a_duplicate", R"({"n":{"kiosk_server_dns":1},"kiosk_server_dns":"x"})",
     {{"DEVICE_ID", "d"}}, {}, "x", "d", ""},
    {"trailing_text_invalidates_file", R"({"kiosk_server_dns": "x"} trailing)", ENV_URL, {}, "http://env:8080", "dev",
     ""},
    {"second_value_invalidates_file", R"({"kiosk_server_dns": "x"} {})", ENV_URL, {}, "http://env:8080", "dev", ""},
    {"byte_order_mark_invalidates_file", "\xEF\xBB\xBF{\"kiosk_server_dns\": \"x\"}", ENV_URL, {}, "http://env:8080",
     "dev", ""},
    {"not_utf8_invalidates_file", "{\"kiosk_server_dns\": \"x\", \"y\": \"\xFF\"}", ENV_URL, {}, "http://env:8080",
     "dev", ""},
    {"array_invalidates_file", R"(["kiosk_server_dns"])", ENV_URL, {}, "http://env:8080", "dev", ""},
    {"comment_invalidates_file", "{\"kiosk_server_dns\": \"x\"} // c", ENV_URL, {}, "http://env:8080", "dev", ""},
    {"empty_file", "", ENV_URL, {}, "http://env:8080", "dev", ""},
    {"missing_file", std::nullopt, ENV_URL, {}, "http://env:8080", "dev", ""},
    {"empty_env_url_accepted", std::nullopt, {{"KIOSK_SERVER_URL", ""}, {"DEVICE_ID", "d"}}, {}, "", "d", ""},
    {"empty_device_id_skips_mac", std::nullopt, {{"KIOSK_SERVER_URL", "u"}, {"DEVICE_ID", ""}}, {}, "u", "", ""},
    {"device_id_case_kept", std::nullopt, {{"KIOSK_SERVER_URL", "u"}, {"DEVICE_ID", "AbC"}}, ETH0, "u", "AbC", ""},
    {"mac_from_eth0", std::nullopt, {{"KIOSK_SERVER_URL", "u"}}, ETH0, "u", "00:1a:2b:3c:4d:5e", ""},
    {"first_eth0_wins", std::nullopt, {{"KIOSK_SERVER_URL", "u"}},
     {{"eth0", MAC}, {"eth0", std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6}}}, "u", "00:1a:2b:3c:4d:5e", ""},
    {"eth0_without_address", std::nullopt, {{"KIOSK_SERVER_URL", "u"}}, {{"eth0", std::nullopt}}, "", "",
     "eth0 MAC address not found"},
    {"no_eth0", std::nullopt, {{"KIOSK_SERVER_URL", "u"}}, {{"eth1", MAC}}, "", "", "eth0 MAC address not found"},
    {"both_missing_reports_server_only", std::nullopt, {}, {}, "", "", NOT_FOUND},
};

class ConfigRules : public ::testing::TestWithParam<ConfigCase> {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("cfg-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_P(ConfigRules, Apply) {
    const auto& c = GetParam();
    ConfigSources sources;
    sources.config_file = dir_ / "custom_config.json";
    if (c.file) std::ofstream(sources.config_file, std::ios::binary) << *c.file;
    sources.env = [&](const char* name) -> std::optional<std::string> {
        auto it = c.env.find(name);
        if (it == c.env.end()) return std::nullopt;
        return it->second;
    };
    bool interfaces_read = false;
    sources.interfaces = [&] {
        interfaces_read = true;
        return c.interfaces;
    };
    auto result = ruzurizura::load_device_config(sources);
    if (c.expected_error.empty()) {
        ASSERT_TRUE(result.ok()) << result.error().text();
        EXPECT_EQ(result->server_url, c.expected_url);
        EXPECT_EQ(result->device_id, c.expected_id);
    } else {
        ASSERT_FALSE(result.ok());
        const std::string expected =
            c.expected_error == NOT_FOUND
                ? NOT_FOUND_PREFIX + sources.config_file.string() + " and KIOSK_SERVER_URL is not set"
                : c.expected_error;
        EXPECT_EQ(result.error().text(), expected);
        EXPECT_EQ(result.error().chain().size(), 1u);  // plain messages, no causes
        if (c.expected_error == NOT_FOUND) {
            EXPECT_FALSE(interfaces_read);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DeviceConfig, ConfigRules, ::testing::ValuesIn(CONFIG_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceConfigTest, DefaultPathIsTheBootPartitionFile) {
    EXPECT_EQ(ConfigSources::system().config_file, "/boot/firmware/custom_config.json");
}

TEST(DeviceConfigTest, HostileFilesAreHandledWithoutCrashing) {
    // Deep nesting must neither overflow the stack nor be accepted.
    std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"kiosk_server_dns\":\"x\"}";
    EXPECT_TRUE(ruzurizura::parse_custom_config(deep).has_value());
    std::string unclosed = "{\"a\":" + std::string(200000, '[');
    EXPECT_FALSE(ruzurizura::parse_custom_config(unclosed).has_value());
    EXPECT_FALSE(ruzurizura::parse_custom_config(std::string("{\"kiosk_server_dns\":\"\0\"}", 23)).has_value());
}

struct FilterCase {
    const char* filter;
    bool shows_device_id;
};

TEST(LogFilterTest, DebugLinesFollowTheFilter) {
    const FilterCase cases[] = {
        {"", false},
        {"info", false},
        {"debug", true},
        {"DEBUG", true},
        {"trace", true},
        {"ruzurizura::main=debug", true},
        {"kiosk_input::desk_task=debug", false},
        {"debug,ruzurizura::main=warn", false},
        {"nonsense", false},
    };
    ConfigSources sources;
    sources.config_file = "/nonexistent/custom_config.json";
    sources.env = [](const char* name) -> std::optional<std::string> {
        return std::string(name) == "DEVICE_ID" ? "kiosk-07" : "http://server";
    };
    sources.interfaces = [] { return std::vector<NetworkInterface>{}; };
    for (const auto& c : cases) {
        kiosk_test::LogCapture cap(c.filter);
        ASSERT_TRUE(ruzurizura::load_device_config(sources).ok());
        EXPECT_EQ(cap->contains(spdlog::level::debug, "device_id: kiosk-07"), c.shows_device_id) << c.filter;
    }
}

TEST(LogLineTest, LayoutIsTimeLevelLocationMessage) {
    kiosk_test::LogCapture cap("debug");
    const auto logger = kiosk_input::log::module_logger("ruzurizura::main_test");
    KLOG_INFO(logger, "hello {}", "world");
    KLOG_WARN(logger, "careful");
    const auto lines = cap->lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::regex layout(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ruzurizura/tests/main_test\.cpp:\d+: hello world$)");
    EXPECT_TRUE(std::regex_match(lines[0].line, layout)) << lines[0].line;
    EXPECT_TRUE(lines[1].line.find("Z  WARN ruzurizura/tests/main_test.cpp:") != std::string::npos) << lines[1].line;
}

TEST(LogLineTest, ColoursWrapTimeLevelAndLocation) {
    spdlog::details::log_msg msg(spdlog::source_loc{"a/b.cpp", 42, "f"}, "m", spdlog::level::err, "text");
    const auto plain = kiosk_input::log::format_line(msg, false);
    EXPECT_TRUE(plain.ends_with("Z ERROR a/b.cpp:42: text")) << plain;
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    const auto coloured = kiosk_input::log::format_line(msg, true);
    EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << coloured;
    EXPECT_NE(coloured.find("\x1b[2ma/b.cpp:42:\x1b[0m text"), std::string::npos) << coloured;
    EXPECT_TRUE(coloured.starts_with("\x1b[2m2")) << coloured;
}

TEST(TaskOutcomeTest, FirstFailureInTaskOrderWins) {
    using Outcome = kiosk_input::JoinOutcome<kiosk_input::Status>;
    std::vector<Outcome> outcomes;
    outcomes.emplace_back(kiosk_input::Status{});
    outcomes.emplace_back(kiosk_input::Status{});
    outcomes.emplace_back(kiosk_input::Status(kiosk_input::Error("comms failed")));
    outcomes.emplace_back(kiosk_input::Status(kiosk_input::Error("input failed")));
    EXPECT_EQ(ruzurizura::examine_task_outcomes(std::move(outcomes)).text(), "comms failed");

    std::vector<Outcome> joins;
    joins.emplace_back(kiosk_input::Status{});
    joins.emplace_back(kiosk_input::JoinError{12, false, "boom"});
    joins.emplace_back(kiosk_input::Status(kiosk_input::Error("later")));
    EXPECT_EQ(ruzurizura::examine_task_outcomes(std::move(joins)).text(),
              "task join error: task 12 panicked with message \"boom\"");

    std::vector<Outcome> fine(4, Outcome(kiosk_input::Status{}));
    EXPECT_EQ(ruzurizura::examine_task_outcomes(std::move(fine)).text(), "all tasks exited unexpectedly");
}

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the daemon binary with exactly `env` as its environment.
RunResult run_daemon_binary(const std::vector<std::string>& env) {
    const fs::path bin = fs::path(KIOSK_BINARY_DIR) / "ruzurizura" / "ruzurizura";
    const fs::path out = fs::temp_directory_path() / ("daemon-out-" + std::to_string(::getpid()));
    const fs::path err = out.string() + ".err";
    std::string cmd = "env -i";
    for (const auto& e : env) cmd += " '" + e + "'";
    cmd += " " + bin.string() + " >" + out.string() + " 2>" + err.string() + " </dev/null";
    const int raw = std::system(cmd.c_str());
    RunResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    auto slurp = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    r.out = slurp(out);
    r.err = slurp(err);
    fs::remove(out);
    fs::remove(err);
    return r;
}

TEST(DaemonBinaryTest, WithoutServerAddressExitsWithTheConfigurationError) {
    ASSERT_FALSE(fs::exists("/boot/firmware/custom_config.json")) << "this test needs a machine without the file";
    const std::string expected_err =
        "Error: kiosk_server_dns not found in /boot/firmware/custom_config.json and KIOSK_SERVER_URL is not set\n";
    const std::regex plain(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ruzurizura/src/main\.cpp:\d+: starting vornkioskd\n$)");
    const std::regex coloured(
        "^\x1b\\[2m\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z\x1b\\[0m  \x1b\\[32mINFO\x1b\\[0m "
        "\x1b\\[2mruzurizura/src/main\\.cpp:\\d+:\x1b\\[0m starting vornkioskd\n$");
    struct Case {
        std::vector<std::string> env;
        const std::regex* out;
    } cases[] = {
        {{"NO_COLOR=1"}, &plain},
        {{}, &coloured},
        {{"NO_COLOR="}, &coloured},  // empty NO_COLOR keeps colours
        {{"NO_COLOR=1", "SPDLOG_LEVEL=debug"}, &plain},
    };
    for (const auto& c : cases) {
        auto r = run_daemon_binary(c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::regex_match(r.out, *c.out)) << r.out;
        EXPECT_EQ(r.err, expected_err);
    }
}

}  // namespace
