// The daemon binary without a server address: its first log line, the
// configuration error on standard error and exit status 1.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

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
