// The device configuration rules: file, environment and hardware address in
// their order of precedence, and the identity line under the log filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log_capture.hpp"
#include "temp_folder.hpp"
#include "device/custom_config.hpp"
#include "device/device_config.hpp"

namespace {

namespace fs = std::filesystem;
using ruzurizura::ConfigSources;
using ruzurizura::HardwareAddress;
using ruzurizura::NetworkInterface;

// Has hex letters in it, so the expected id "00:1a:2b:3c:4d:5e" also shows that addresses are
// written in lower case with colons.
constexpr std::array<std::uint8_t, 6> MAC{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
// Only the start of the message: the path of the temporary file is known when the test runs, so
// Apply adds the rest.
const std::string NOT_FOUND_PREFIX = "kiosk_server_dns not found in ";

// One set of sources and the outcome expected from it. The same case is given to
// load_device_config and to the service's shell condition. A name missing from env is an unset
// variable, which differs from one set to an empty value.
struct ConfigCase {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at all
    std::map<std::string, std::string> env;
    std::vector<NetworkInterface> interfaces;
    std::string expected_url;     // empty with expected_error set
    std::string expected_id;
    std::string expected_error;   // "" for success; NOT_FOUND marks the server error
};

// lo stands first, with a zero address, so the lookup has to go by name and not by position.
const std::vector<NetworkInterface> ETH0{{"lo", std::array<std::uint8_t, 6>{}}, {"eth0", MAC}};
const std::map<std::string, std::string> ENV_URL{{"KIOSK_SERVER_URL", "http://env:8080"}, {"DEVICE_ID", "dev"}};
// A marker, not a message: Apply replaces it with the full text that names the file.
constexpr const char* NOT_FOUND = "NOT_FOUND";

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

// In the cases with ENV_URL a broken file counts like a missing one, and the environment takes
// over. Blanks only decide whether the file's value is usable; they are not trimmed from a value
// that is. Only members of the outer object count, so the same key inside "n" is no duplicate. For
// environment variables being set is enough: an empty KIOSK_SERVER_URL is accepted, and an empty
// DEVICE_ID keeps the hardware address from being asked for. With server and id both missing, only
// the server is reported.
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
    {"null_value_no_env", R"({"kiosk_server_dns": null})", {}, {}, "", "", NOT_FOUND},
    {"no_member_no_env", R"({"other": "http://x", "kiosk_server_dns_old": "http://y"})", {}, {}, "", "", NOT_FOUND},
    {"number_no_env", R"({"kiosk_server_dns": 5})", {}, {}, "", "", NOT_FOUND},
    {"empty_file_no_env", "", {}, {}, "", "", NOT_FOUND},
};

// The exit status of the service's start condition for that file and
// environment.
int server_condition(const fs::path& file, const std::map<std::string, std::string>& env) {
    // Starting from an empty environment keeps a KIOSK_SERVER_URL of the machine out of the
    // result. The quotes let an empty value through as set: DEVICE_ID "d" becomes DEVICE_ID='d',
    // and an empty URL becomes KIOSK_SERVER_URL=''. Values must not hold a single quote
    // themselves.
    std::string command = "env -i";
    for (const auto& [name, value] : env) command += " " + name + "='" + value + "'";
    command += " /bin/sh " KIOSK_SOURCE_DIR "/packaging/systemd/server-configured '" + file.string() + "' 2>/dev/null";
    const int status = std::system(command.c_str());
    // A command that did not exit normally gives -1, which matches neither of the expected
    // statuses 0 and 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ConfigRules : public ::testing::TestWithParam<ConfigCase> {
protected:
    const kiosk_test::TempFolder folder_{"cfg"};
    // Must stay below folder_: members are initialised in the order they are declared, and this
    // one reads the folder's path.
    const fs::path dir_ = folder_.path();
};

TEST_P(ConfigRules, Apply) {
    const auto& c = GetParam();
    ConfigSources sources;
    sources.config_file = dir_ / "custom_config.json";
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // file is read. Without a file in the case, the path simply does not exist.
    if (c.file) std::ofstream(sources.config_file, std::ios::binary) << *c.file;
    // Returns nullopt for a name that is not in the map, which keeps an unset variable apart from
    // an empty one.
    sources.env = [&](const char* name) -> std::optional<std::string> {
        auto it = c.env.find(name);
        if (it == c.env.end()) return std::nullopt;
        return it->second;
    };
    // Records whether the hardware was asked at all: a missing server has to end the load before
    // the interfaces are read.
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
        // The marker is turned into the full message here, with the path of this run's file in the
        // middle.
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
    // The service's start condition reads the same sources: it must let the
    // daemon start whenever the daemon finds a server (or the kiosk never
    // starts), and skip the start when the daemon would end for want of one.
    const bool server_found = c.expected_error != NOT_FOUND;
    // The condition judges the server alone. A case that fails with "eth0 MAC address not found"
    // did find a server, so it still expects 0.
    EXPECT_EQ(server_condition(sources.config_file, c.env), server_found ? 0 : 1);
}

// The case name becomes part of the test name, where gtest takes only letters, digits and
// underscores and wants no name twice. A new case has to keep to that.
INSTANTIATE_TEST_SUITE_P(DeviceConfig, ConfigRules, ::testing::ValuesIn(CONFIG_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceConfigTest, DefaultPathIsTheBootPartitionFile) {
    EXPECT_EQ(ConfigSources::system().config_file, "/boot/firmware/custom_config.json");
}

TEST(DeviceConfigTest, HostileFilesAreHandledWithoutCrashing) {
    // Deep nesting must neither overflow the stack nor be accepted.
    std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"kiosk_server_dns\":\"x\"}";
    // With its 200000 brackets closed, the nested value under another member still yields a parsed
    // config; the same depth left open yields none.
    EXPECT_TRUE(ruzurizura::parse_custom_config(deep).has_value());
    std::string unclosed = "{\"a\":" + std::string(200000, '[');
    EXPECT_FALSE(ruzurizura::parse_custom_config(unclosed).has_value());
    EXPECT_FALSE(ruzurizura::parse_custom_config(std::string("{\"kiosk_server_dns\":\"\0\"}", 23)).has_value());
}

// A file that is there but not used is named at WARN with the reason, and
// reading it never blocks or takes more than the size limit; a missing
// file stays silent.
TEST(DeviceConfigTest, FilesThatExistButAreNotUsedAreNamedAtWarn) {
    const kiosk_test::TempFolder dir("cfg-warn");
    const std::string valid = R"({"kiosk_server_dns": "http://file:1"})";
    // Pads with spaces after the object, which JSON allows, so that only the size differs between
    // the two limit cases: 65536 bytes are read, 65537 are refused. The size asked for must not be
    // below that of the valid text, as the subtraction is unsigned.
    auto padded_to = [&](std::size_t size) { return valid + std::string(size - valid.size(), ' '); };
    auto write = [](const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; };
    // make puts something at the given path, or nothing. file_used tells whether the server must
    // come from the file or from the environment.
    struct WarnCase {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string reason;  // "" when nothing is logged; a trailing space means "starts with"
        bool file_used;
    };
    // A link that leads nowhere counts as a missing file and stays silent. /dev/zero has no end
    // and opening a FIFO can wait for a writer, so both must be turned down for their type, before
    // any reading. The byte in the UTF-8 message is counted from zero: in {"a": "\xFF"} the bad
    // byte follows seven good ones and so is byte 7. The JSON reason ends in a space because the
    // details behind it are not compared.
    const WarnCase cases[] = {
        {"missing", [](const fs::path&) {}, "", false},
        {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir / "nowhere", p); }, "", false},
        {"link to a valid file", [&](const fs::path& p) { write(dir / "real.json", valid); fs::create_symlink(dir / "real.json", p); }, "", true},
        {"exactly at the size limit", [&](const fs::path& p) { write(p, padded_to(64 * 1024)); }, "", true},
        {"one byte over the size limit", [&](const fs::path& p) { write(p, padded_to(64 * 1024 + 1)); }, "larger than 65536 bytes", false},
        {"link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file", false},
        {"FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file", false},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file", false},
        {"byte-order mark", [&](const fs::path& p) { write(p, "\xEF\xBB\xBF" + valid); }, "starts with a UTF-8 byte-order mark", false},
        {"not UTF-8", [&](const fs::path& p) { write(p, "{\"a\": \"\xFF\"}"); }, "not valid UTF-8 (byte 7)", false},
        {"not JSON", [&](const fs::path& p) { write(p, valid + " trailing"); }, "not valid JSON: ", false},
        {"array", [&](const fs::path& p) { write(p, "[]"); }, "not one JSON object", false},
        {"wrong type", [&](const fs::path& p) { write(p, R"({"kiosk_server_dns": 5})"); }, "\"kiosk_server_dns\" is neither a string nor null", false},
        {"member twice", [&](const fs::path& p) { write(p, R"({"kiosk_server_dns": "a", "kiosk_server_dns": "b"})"); }, "\"kiosk_server_dns\" given twice", false},
        {"blank value", [&](const fs::path& p) { write(p, R"({"kiosk_server_dns": " "})"); }, "kiosk_server_dns is blank", false},
        {"null value", [&](const fs::path& p) { write(p, R"({"kiosk_server_dns": null})"); }, "no kiosk_server_dns in it", false},
        {"no member", [&](const fs::path& p) { write(p, "{}"); }, "no kiosk_server_dns in it", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "custom_config.json";
        // The cases share one path, and creating a link, FIFO or directory fails where something
        // already stands. A link is removed itself, not what it points to.
        fs::remove_all(file);
        c.make(file);
        ConfigSources sources;
        sources.config_file = file;
        // Supplies both a server and an id, so loading succeeds whatever the file holds; the
        // different URLs then tell which source was used.
        sources.env = [](const char* name) -> std::optional<std::string> {
            return std::string(name) == "DEVICE_ID" ? "d" : "http://env:2";
        };
        // Not needed while DEVICE_ID is set, and kept empty so that nothing depends on the
        // machine's own interfaces.
        sources.interfaces = [] { return std::vector<NetworkInterface>{}; };
        kiosk_test::LogCapture cap("info");
        auto result = ruzurizura::load_device_config(sources);
        ASSERT_TRUE(result.ok()) << result.error().text();
        // Shows that a warning about the file does not stop the start: the environment's server is
        // used in its place.
        EXPECT_EQ(result->server_url, c.file_used ? "http://file:1" : "http://env:2");
        const auto warns = cap->messages(spdlog::level::warn);
        if (c.reason.empty()) {
            EXPECT_TRUE(warns.empty()) << warns.front();
        } else {
            ASSERT_EQ(warns.size(), 1u);
            const std::string expected = "not using " + file.string() + ": " + c.reason;
            // rfind with position 0 looks at the start of the text only, so a result of 0 means
            // "starts with".
            if (c.reason.back() == ' ') EXPECT_EQ(warns[0].rfind(expected, 0), 0u) << warns[0];
            else EXPECT_EQ(warns[0], expected);
        }
    }
}

// The identity without DEVICE_ID, over a /sys/class/net fixture tree.
struct SysfsInterface {
    // One directory of the fixture tree. The defaults describe a wired Ethernet port with hardware
    // behind it, and the cases change what should disqualify it. Initialisers go by position, so
    // the order of the fields matters.
    std::string name;
    std::string type = "1";                  // ARPHRD_ETHER
    bool device = true;                      // a "device" link: hardware of its own
    const char* marker = nullptr;            // "wireless", "phy80211", "bridge"
    std::string address;                     // the "address" file; "" for none
    std::optional<HardwareAddress> permanent;  // what the driver reports
};

// Type 1 and an address make it look like an Ethernet port; what gives it away is the missing
// device link. For tap and veth names no marker is set, so they must be rejected on the link
// alone.
SysfsInterface virtual_interface(std::string name, const char* marker = nullptr) {
    return {std::move(name), "1", false, marker, "02:42:ac:11:00:01", std::nullopt};
}

// listed and sysfs are separate because eth0 is looked for in the first, while the replacement for
// a missing eth0 is chosen from the second.
struct IdentityCase {
    const char* name;
    std::vector<NetworkInterface> listed;  // the system's interface list, where eth0 is looked for
    std::vector<SysfsInterface> sysfs;
    std::string expected_id;        // "" for the error "eth0 MAC address not found"
    std::string warned_interface;   // the interface the WARN names; "" for no WARN
};

// Differs from CURRENT in its first byte and its last three, so the resulting id shows which of
// the two was taken.
constexpr HardwareAddress PERMANENT{0xdc, 0xa6, 0x32, 0x01, 0x02, 0x03};
const std::string PERMANENT_ID = "dc:a6:32:01:02:03";
// The first byte, d2, has the 0x02 bit set that marks a locally administered address; dc in the
// permanent one has it clear. The capital A checks that the id is put into lower case, as
// CURRENT_ID expects.
const std::string CURRENT = "d2:a6:32:0A:0b:0c";  // a changed (locally administered) address
const std::string CURRENT_ID = "d2:a6:32:0a:0b:0c";

// A boot partition that is not mounted is told from one that is by the
// mount table or the folder's device; the file is read the same either way.
TEST(BootPartitionTest, MountedOrNotAsTheMountTableAndTheFolderSay) {
    // mounted and server are expected separately: a file found in a folder that is not mounted
    // still supplies its server.
    struct Case {
        const char* name;
        const char* folder;  // the boot partition, in the test's folder
        bool folder_made;
        bool listed;         // in the mount table, escaped as mountinfo writes it
        std::optional<std::string> config;
        bool mounted;
        std::optional<std::string> server;
    };
    const Case cases[] = {
        {"mounted with config", "firmware", true, true, R"({"kiosk_server_dns": "http://file:1"})", true, "http://file:1"},
        {"mounted without config", "firmware", true, true, std::nullopt, true, std::nullopt},
        {"mounted, its name with a space", "boot firmware", true, true, std::nullopt, true, std::nullopt},
        {"not mounted: an empty folder of the root", "firmware", true, false, std::nullopt, false, std::nullopt},
        {"not mounted, yet a file in the folder", "firmware", true, false, R"({"kiosk_server_dns": "http://file:1"})",
         false, "http://file:1"},
        {"no folder at all", "firmware", false, false, std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const kiosk_test::TempFolder root("boot-partition");
        // Resolves links in the temporary path, since the mount table lists resolved paths and the
        // two have to agree.
        const fs::path boot = fs::canonical(root.path()) / c.folder;
        if (c.folder_made) fs::create_directory(boot);
        ConfigSources sources;
        sources.config_file = boot / "custom_config.json";
        if (c.config) std::ofstream(sources.config_file) << *c.config;
        // With no variables set, a server can come only from the file.
        sources.env = [](const char*) { return std::optional<std::string>(); };
        // Points the check at a table written below, so the real mounts of the machine do not
        // matter for this lookup.
        sources.mount_table = root / "mountinfo";
        std::string listed = boot.string();
        // Fields in mountinfo are separated by spaces, so a space within a path is written as
        // \040: "boot firmware" becomes "boot\040firmware". The loop ends because the replacement
        // holds no space.
        for (std::size_t at; (at = listed.find(' ')) != std::string::npos;) listed.replace(at, 1, "\\040");
        std::ofstream table(sources.mount_table);
        // An entry for another folder is there in each case, so a table that merely has lines in
        // it must not count as a match.
        table << "22 1 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n";
        if (c.listed) table << "36 25 179:1 / " << listed << " rw,relatime shared:7 - vfat /dev/mmcblk0p1 rw\n";
        // Closed here, not at the end of the loop body, so that the lines are written out before
        // the table is read.
        table.close();
        EXPECT_EQ(ruzurizura::boot_partition_mounted(sources), c.mounted);
        EXPECT_EQ(ruzurizura::find_server_setting(sources).server_url, c.server);
    }
}

TEST(BootPartitionTest, AFolderOnAnotherDeviceThanItsParentIsAMountPoint) {
    const kiosk_test::TempFolder root("boot-partition");
    // An empty table leaves only the comparison of devices to tell a mount point.
    const fs::path empty = root / "mountinfo";
    std::ofstream(empty).close();
    // /proc is mounted wherever this runs, and / is the root of its own.
    EXPECT_TRUE(ruzurizura::is_mount_point("/proc", empty));
    // The parent of / is / itself, so there is no difference in device to see, and it must still
    // count as a mount point.
    EXPECT_TRUE(ruzurizura::is_mount_point("/", empty));
    // The machine's real table is used here: an ordinary folder is neither listed in it nor on
    // another device than its parent.
    EXPECT_FALSE(ruzurizura::is_mount_point(root.path(), ruzurizura::MOUNT_TABLE_PATH));
    // A path that does not exist gives false and not an error.
    EXPECT_FALSE(ruzurizura::is_mount_point(root / "missing", ruzurizura::MOUNT_TABLE_PATH));
}

TEST(DeviceIdentityTest, WithoutEth0TheFirstWiredPortNamesTheDevice) {
    // An eth0 in the list settles the matter even without an address: the ports in sysfs are not
    // tried then. Otherwise the first usable wired port by name is taken, so eno1 comes before
    // enp3s0 although it is listed after it. aa-wlan would sort first of all and must be rejected
    // for its wireless marker. end0 with a zero address and end1 with unreadable text are passed
    // over for enp1s0. A permanent address of zeros counts as none, and the current one is used.
    const IdentityCase cases[] = {
        {"eth0 present", ETH0, {{"end0", "1", true, nullptr, CURRENT, PERMANENT}, {"eth0", "1", true, nullptr, "00:1a:2b:3c:4d:5e", std::nullopt}},
         "00:1a:2b:3c:4d:5e", ""},
        {"eth0 without an address stays an error", {{"eth0", std::nullopt}}, {{"end0", "1", true, nullptr, CURRENT, PERMANENT}}, "", ""},
        {"Pi 4: end0's permanent address", {}, {{"end0", "1", true, nullptr, CURRENT, PERMANENT}}, PERMANENT_ID, "end0"},
        {"no permanent address: the current one", {}, {{"end0", "1", true, nullptr, CURRENT, std::nullopt}}, CURRENT_ID, "end0"},
        {"all-zero permanent address: the current one", {}, {{"end0", "1", true, nullptr, CURRENT, HardwareAddress{}}}, CURRENT_ID, "end0"},
        {"PC: enp3s0 among virtual and wireless interfaces", {},
         {{"aa-wlan", "1", true, "wireless", CURRENT, PERMANENT}, virtual_interface("br0", "bridge"),
          virtual_interface("docker0", "bridge"), {"lo", "772", false, nullptr, "00:00:00:00:00:00", std::nullopt},
          virtual_interface("veth1a2b3c"), virtual_interface("tap0"), {"wlan0", "1", true, "wireless", CURRENT, PERMANENT},
          {"wlp2s0", "1", true, "phy80211", CURRENT, PERMANENT}, {"enp3s0", "1", true, nullptr, CURRENT, PERMANENT}},
         PERMANENT_ID, "enp3s0"},
        {"first by name", {},
         {{"enp3s0", "1", true, nullptr, "00:00:00:00:00:01", std::nullopt}, {"eno1", "1", true, nullptr, CURRENT, std::nullopt}},
         CURRENT_ID, "eno1"},
        {"a port without an address is passed over", {},
         {{"end0", "1", true, nullptr, "00:00:00:00:00:00", std::nullopt}, {"end1", "1", true, nullptr, "garbage", std::nullopt},
          {"enp1s0", "1", true, nullptr, CURRENT, std::nullopt}},
         CURRENT_ID, "enp1s0"},
        {"not Ethernet (InfiniBand)", {}, {{"ib0", "32", true, nullptr, CURRENT, std::nullopt}}, "", ""},
        {"only virtual and wireless interfaces", {},
         {virtual_interface("docker0", "bridge"), virtual_interface("veth0"), {"wlan0", "1", true, "phy80211", CURRENT, PERMANENT}},
         "", ""},
        {"no interfaces at all", {}, {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case, as interfaces left from the one before would take part in the
        // choice.
        const kiosk_test::TempFolder root("sysfs");
        const fs::path net = root / "class" / "net";
        fs::create_directories(net);
        std::map<std::string, std::optional<HardwareAddress>> permanent;
        for (const auto& i : c.sysfs) {
            const fs::path dir = net / i.name;
            fs::create_directories(dir);
            // Ends with a newline, as the files in sysfs do, so the reader has to cope with one.
            std::ofstream(dir / "type") << i.type << "\n";
            if (!i.address.empty()) std::ofstream(dir / "address") << i.address << "\n";
            if (i.device) {
                // As in sysfs: a link to the bus device the interface sits on.
                fs::create_directories(root / "devices" / i.name);
                fs::create_directory_symlink(root / "devices" / i.name, dir / "device");
            }
            // Only the presence of the entry matters, so an empty directory is enough.
            if (i.marker) fs::create_directory(dir / i.marker);
            permanent[i.name] = i.permanent;
        }
        ConfigSources sources;
        // Not created in any case. A missing file is silent, so a WARN found below can only be
        // about the identity.
        sources.config_file = root / "custom_config.json";
        // DEVICE_ID is left unset on purpose: setting it would keep the hardware address from
        // being used at all.
        sources.env = [](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "KIOSK_SERVER_URL") return "http://server";
            return std::nullopt;
        };
        sources.interfaces = [&] { return c.listed; };
        sources.net_class_dir = net;
        // at() throws for an interface outside the tree, so a query for a wrong name fails the
        // test instead of passing as "no address".
        sources.permanent_address = [&](const std::string& name) { return permanent.at(name); };
        kiosk_test::LogCapture cap("info");
        auto result = ruzurizura::load_device_config(sources);
        if (c.expected_id.empty()) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().text(), "eth0 MAC address not found");
        } else {
            ASSERT_TRUE(result.ok()) << result.error().text();
            EXPECT_EQ(result->device_id, c.expected_id);
        }
        // The WARN belongs to the fallback alone: neither an eth0 that was found nor a failed load
        // may log one.
        const auto warns = cap->messages(spdlog::level::warn);
        if (c.warned_interface.empty()) {
            EXPECT_TRUE(warns.empty()) << warns.front();
        } else {
            ASSERT_EQ(warns.size(), 1u);
            EXPECT_EQ(warns[0], "eth0 not found: device_id is the hardware address of " + c.warned_interface);
        }
    }
}

// The driver query on this machine. Loopback answers, with zeros, as drivers
// without a permanent address do (which is why zeros count as none); names
// no interface has give nothing.
TEST(DeviceIdentityTest, PermanentAddressOfInterfacesWithoutOne) {
    // The result is an optional that holds zeros, not an empty one; treating zeros as no address
    // is left to the caller.
    EXPECT_EQ(ruzurizura::permanent_hardware_address("lo"), HardwareAddress{});
    EXPECT_EQ(ruzurizura::permanent_hardware_address("no-such-if0"), std::nullopt);
    EXPECT_EQ(ruzurizura::permanent_hardware_address(""), std::nullopt);
    // Linux interface names have at most 15 characters, so a name of 64 cannot fit the request's
    // name field and must give nothing.
    EXPECT_EQ(ruzurizura::permanent_hardware_address(std::string(64, 'x')), std::nullopt);
}

// Where the start condition cannot tell as the daemon does, it lets the
// daemon start (which then logs why the file is not used); and it never
// waits on a file that is not a regular one.
TEST(StartConditionTest, UnsureOrUnreadableFiles) {
    const kiosk_test::TempFolder dir("cfg-condition");
    // Returns a function that writes the bytes later, when the case runs. It keeps its own copy,
    // since the argument is gone by then.
    auto write = [](const std::string& bytes) {
        return [bytes](const fs::path& p) { std::ofstream(p, std::ios::binary) << bytes; };
    };
    // status is what the start condition should exit with: 0 lets the daemon start, 1 skips the
    // start.
    struct ConditionCase {
        const char* name;
        std::function<void(const fs::path&)> make;
        int status;
    };
    const ConditionCase cases[] = {
        {"not JSON, but names a server", write(R"({"kiosk_server_dns": "http://x"} trailing)"), 0},
        {"member twice", write(R"({"kiosk_server_dns": "a", "kiosk_server_dns": "b"})"), 0},
        {"escaped blank", write(R"({"kiosk_server_dns": "\u0020"})"), 0},
        {"escaped member name", write(R"({"kiosk\u005fserver_dns": "http://x"})"), 0},
        {"over lines", write("{\n  \"kiosk_server_dns\"\r\n  :\n  \"http://x\"\n}\n"), 0},
        {"blank over lines", write("{\"kiosk_server_dns\":\n\"\t \"}"), 1},
        {"link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, 1},
        {"FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 1},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "custom_config.json";
        fs::remove_all(file);
        c.make(file);
        // No variables are passed, so the answer depends on the file alone.
        EXPECT_EQ(server_condition(file, {}), c.status);
    }
}

// A log filter, and whether the debug line with the device id gets through it.
struct FilterCase {
    const char* filter;
    bool shows_device_id;
};

TEST(LogFilterTest, DebugLinesFollowTheFilter) {
    // Levels are matched without regard to case. A rule for one module wins over the general
    // level, so "debug,ruzurizura::main=warn" hides the line although debug is on elsewhere. A
    // rule for another module does not show it, and neither does an empty filter or one that is
    // not understood.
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
    // Does not exist, so both settings come from the environment below.
    sources.config_file = "/nonexistent/custom_config.json";
    sources.env = [](const char* name) -> std::optional<std::string> {
        return std::string(name) == "DEVICE_ID" ? "kiosk-07" : "http://server";
    };
    sources.interfaces = [] { return std::vector<NetworkInterface>{}; };
    for (const auto& c : cases) {
        // The filter takes effect with the capture, so the configuration is loaded again under
        // each one.
        kiosk_test::LogCapture cap(c.filter);
        ASSERT_TRUE(ruzurizura::load_device_config(sources).ok());
        EXPECT_EQ(cap->contains(spdlog::level::debug, "device_id: kiosk-07"), c.shows_device_id) << c.filter;
    }
}

}  // namespace
