// test-labels: unit;threads
// The daemon binary without a server address, or with a proxy it cannot
// use: its first log line, the configuration error on standard error and
// exit status 1.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <utility>
#include <string>
#include <vector>

#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the daemon binary with exactly `env` as its environment.
RunResult run_daemon_binary(const std::vector<std::string>& env) {
    const fs::path bin = fs::path(KIOSK_BINARY_DIR) / "ruzurizura" / "ruzurizura";
    const kiosk_test::TempFolder folder("daemon-out");
    const fs::path out = folder / "out";
    const fs::path err = folder / "err";
    // A daemon that does not end by itself is ended: a bound on a hang.
    std::string cmd = "timeout -s KILL 60 env -i";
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
        // The setup screen takes "1" only; anything else leaves the error.
        {{"NO_COLOR=1", "KIOSK_SETUP_SCREEN=0"}, &plain},
        {{"NO_COLOR=1", "KIOSK_SETUP_SCREEN=yes"}, &plain},
        {{"NO_COLOR=1", "KIOSK_SETUP_SCREEN="}, &plain},
    };
    for (const auto& c : cases) {
        auto r = run_daemon_binary(c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::regex_match(r.out, *c.out)) << r.out;
        EXPECT_EQ(r.err, expected_err);
    }

    // A proxy the client cannot use ends the daemon at its start in the
    // same way, instead of failing every request. (One test, so that the
    // builds that cannot start the daemon binary leave out one name.)
    const std::vector<std::string> base = {"NO_COLOR=1", "KIOSK_SERVER_URL=http://127.0.0.1:9/", "DEVICE_ID=proxy-test",
                                           "KIOSK_OFFLINE_START=0"};
    const std::vector<std::pair<std::string, std::string>> proxies = {
        {"https_proxy=socks5://kiosk:secret@127.0.0.1:1080",
         "Error: unusable proxy in https_proxy or HTTPS_PROXY (only http:// proxies are supported): "
         "proxy scheme \"socks5\" is not supported\n"},
        {"http_proxy=https://127.0.0.1:3128",
         "Error: unusable proxy in http_proxy (only http:// proxies are supported): "
         "proxy scheme \"https\" is not supported\n"},
    };
    for (const auto& [variable, proxy_err] : proxies) {
        auto env = base;
        env.push_back(variable);
        const auto r = run_daemon_binary(env);
        EXPECT_EQ(r.status, 1) << variable;
        EXPECT_EQ(r.err, proxy_err) << variable;
        EXPECT_TRUE(std::regex_match(r.out, plain)) << r.out;
    }
}

}  // namespace
