// The health report: every figure read from a laid-out /proc and /sys, once
// from the machine's own, and the report's JSON shape.
#include "server/device_health.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "temp_folder.hpp"
#include <nlohmann/json.hpp>

namespace ruzurizura {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A private folder that is removed with the fixture.
class FixtureTree : public ::testing::Test {
protected:
    // Writes `files` (paths relative to the root) into a fresh tree `n`.
    fs::path tree(const std::string& n, const std::map<std::string, std::string>& files) {
        // Each caller needs its own `n`: create_directories accepts a folder that already exists,
        // so a second tree of the same name would keep the first one's files and mix them with its
        // own.
        const fs::path base = root_ / n;
        fs::create_directories(base);
        for (const auto& [path, text] : files) {
            // An ofstream creates the file but not its folders, so the parent comes first; for
            // "proc/uptime" that is `base`/proc.
            fs::create_directories((base / path).parent_path());
            // The stream is a temporary, closed at the end of the statement, so the text is on
            // disk before the code under test opens the file.
            std::ofstream(base / path, std::ios::binary) << text;
        }
        return base;
    }
    // Must stay declared above `root_`, which is initialised from its path; members are built in
    // the order they are declared.
    const kiosk_test::TempFolder folder_{"device-health"};
    const fs::path root_ = folder_.path();
};

// MemFree stands between the two keys the report reads, so taking it for the available memory
// would show up as 120004 instead of 2010040.
const std::string MEMINFO = "MemTotal:        3884412 kB\nMemFree:          120004 kB\nMemAvailable:    2010040 kB\n";

// A case changes the whole tree's files (text "<absent>" removes one) and
// the figures read from it. Plain data, built without calls: g++ 12 at -O3
// fails on an array of cases each made by calling a lambda.
struct FiguresCase {
    std::string name;
    // Laid over the whole tree: a path already there gets the new text, a new path is added, and
    // an empty text still leaves an empty file behind.
    std::map<std::string, std::string> changes;
    // A plain function pointer; the lambdas in the table convert to it because they capture
    // nothing. It edits a copy of the full figures, so a case names just the figures it expects to
    // differ.
    void (*change_expected)(SystemFigures&);
};

using SystemFiguresTest = FixtureTree;

// Each case starts from the same complete tree and the same complete figures and changes both, so
// it also shows that damage to one file leaves the figures of the others alone.
TEST_F(SystemFiguresTest, EachFigureFromItsFile) {
    // The zones hold thousandths of a degree: 45000, 61500 and -2000 read as 45.0, 61.5 and -2.0,
    // and the hottest one is reported. The cooling device's 99000 would win if folders other than
    // thermal_zone* were read.
    const std::map<std::string, std::string> whole = {
        {"proc/uptime", "12345.67 40000.10\n"},
        {"proc/loadavg", "0.52 0.38 1.05 2/321 4567\n"},
        {"proc/meminfo", MEMINFO},
        {"sys/class/thermal/thermal_zone0/temp", "45000\n"},
        {"sys/class/thermal/thermal_zone1/temp", "61500\n"},
        {"sys/class/thermal/thermal_zone2/temp", "-2000\n"},
        {"sys/class/thermal/cooling_device0/temp", "99000\n"},
    };
    // The last figure, the free space, is null here because the loop below passes an empty state
    // folder.
    const SystemFigures all{12345.67, std::array<double, 3>{0.52, 0.38, 1.05}, 3884412, 2010040, 61.5, std::nullopt};
    // Bad text makes a figure null, never zero or a partial number: "12x" does not read as 12. The
    // oversized uptime file starts with a valid "1 " followed by 102400 nines, so its size is what
    // makes the figure null, not its first word.
    const FiguresCase cases[] = {
        {"every file", {}, [](SystemFigures&) {}},
        {"no thermal zones",
         {{"sys/class/thermal/thermal_zone0/temp", "<absent>"},
          {"sys/class/thermal/thermal_zone1/temp", "<absent>"},
          {"sys/class/thermal/thermal_zone2/temp", "<absent>"}},
         [](SystemFigures& f) { f.temperature_c = std::nullopt; }},
        {"a zone that cannot be read is passed over",
         {{"sys/class/thermal/thermal_zone1/temp", "hot\n"}},
         [](SystemFigures& f) { f.temperature_c = 45.0; }},
        {"only a cold zone", {{"sys/class/thermal/thermal_zone0/temp", "<absent>"},
                              {"sys/class/thermal/thermal_zone1/temp", "<absent>"}},
         [](SystemFigures& f) { f.temperature_c = -2.0; }},
        {"no /proc at all",
         {{"proc/uptime", "<absent>"}, {"proc/loadavg", "<absent>"}, {"proc/meminfo", "<absent>"}},
         [](SystemFigures& f) {
             // Three missing files clear four figures, since meminfo supplies two of them. The
             // temperature comes from /sys and stays at 61.5.
             f.uptime_s = std::nullopt;
             f.load_average = std::nullopt;
             f.memory_total_kib = std::nullopt;
             f.memory_available_kib = std::nullopt;
         }},
        {"empty uptime", {{"proc/uptime", ""}}, [](SystemFigures& f) { f.uptime_s = std::nullopt; }},
        {"uptime not a number", {{"proc/uptime", "soon 1.0\n"}},
         [](SystemFigures& f) { f.uptime_s = std::nullopt; }},
        {"uptime with trailing garbage", {{"proc/uptime", "12x 1.0\n"}},
         [](SystemFigures& f) { f.uptime_s = std::nullopt; }},
        {"negative uptime", {{"proc/uptime", "-5 1.0\n"}},
         [](SystemFigures& f) { f.uptime_s = std::nullopt; }},
        {"short loadavg", {{"proc/loadavg", "0.52 0.38\n"}},
         [](SystemFigures& f) { f.load_average = std::nullopt; }},
        {"loadavg of words", {{"proc/loadavg", "a b c 1/2 3\n"}},
         [](SystemFigures& f) { f.load_average = std::nullopt; }},
        {"meminfo without MemAvailable (old kernel)", {{"proc/meminfo", "MemTotal:  1000 kB\nMemFree: 10 kB\n"}},
         [](SystemFigures& f) {
             // The two memory figures stand on their own: the total is still reported when the
             // available memory is missing, and MemFree is not taken in its place.
             f.memory_total_kib = 1000;
             f.memory_available_kib = std::nullopt;
         }},
        {"meminfo with a bad unit and a key that only starts alike",
         {{"proc/meminfo", "MemTotalX: 5 kB\nMemTotal: 1000 MB\nMemAvailable: lots kB\n"}},
         [](SystemFigures& f) {
             // "MemTotalX" must not match as MemTotal, which would give 5, and a size in MB is
             // refused rather than converted or taken as 1000 KiB.
             f.memory_total_kib = std::nullopt;
             f.memory_available_kib = std::nullopt;
         }},
        {"an oversized file", {{"proc/uptime", "1 " + std::string(100 * 1024, '9') + "\n"}},
         [](SystemFigures& f) { f.uptime_s = std::nullopt; }},
    };
    // `c` has to be a reference into the array, because its address gives the case's index below.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy for each case, so that a file erased or replaced here is back for the next one.
        auto files = whole;
        for (const auto& [path, text] : c.changes) {
            if (text == "<absent>") files.erase(path);
            else files[path] = text;
        }
        SystemFigures expected = all;
        c.change_expected(expected);
        // The pointer difference is the case's position, 0 for the first, which gives every case a
        // folder of its own; leftovers of an earlier case would otherwise bring back files marked
        // as absent.
        const fs::path base = tree(std::to_string(&c - cases), files);
        EXPECT_EQ(read_system_figures(base, ""), expected);
    }
}

// The free space comes from the real file system that holds the temporary folder, so the test can
// ask only for more than zero.
TEST_F(SystemFiguresTest, FreeSpaceOfTheStateFolder) {
    // `root_` serves as the system root and has no proc or sys folder directly below it; just the
    // free space is looked at here.
    const fs::path state = tree("state", {{"page.json", "{}"}});
    const auto figures = read_system_figures(root_, state);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(figures.state_free_bytes.has_value());
    EXPECT_GT(*figures.state_free_bytes, 0u);
    // A folder that does not exist gives no figure, rather than zero bytes, which would read as a
    // full disk.
    EXPECT_EQ(read_system_figures(root_, root_ / "no-such-folder").state_free_bytes, std::nullopt);
}

// A process tree under a daemon of pid 100: the compositor 200 and the
// browser's processes below it count; the daemon itself, a stranger and a
// kernel thread (no VmRSS) do not.
using BrowserMemoryTest = FixtureTree;

// Gives the start of a /proc stat line: pid, command in parentheses, state, parent pid.
// stat_line(200, "cage", 100) begins "200 (cage) S 100". The command is put in unescaped, as the
// kernel does, so it may hold blanks and parentheses itself.
std::string stat_line(int pid, std::string_view comm, int ppid) {
    return std::to_string(pid) + " (" + std::string(comm) + ") S " + std::to_string(ppid) + " 1 1 0 -1\n";
}

// The parent links are followed to any depth: 200 hangs off 100, 300 off 200, and 301 off 300.
TEST_F(BrowserMemoryTest, SumsTheResidentMemoryOfEveryProcessBelowTheDaemon) {
    // Counted are 10000 + 300000 + 120000 = 430000 KiB. Process 302 is a descendant but adds
    // nothing without a VmRSS line, 303 has a stat that cannot be parsed, and proc/self repeats
    // pid 100 under a name that is not a number. None of them may spoil the sum.
    const fs::path base = tree("t", {
        {"proc/100/stat", stat_line(100, "ruzurizura", 1)},
        {"proc/100/status", "Name:\truzurizura\nVmRSS:\t    9000 kB\n"},
        {"proc/200/stat", stat_line(200, "cage", 100)},
        {"proc/200/status", "Name:\tcage\nVmRSS:\t   10000 kB\n"},
        // A command with blanks and parentheses in it.
        {"proc/300/stat", stat_line(300, "firefox-esr (main) 1", 200)},
        {"proc/300/status", "Name:\tfirefox-esr\nVmRSS:\t  300000 kB\n"},
        {"proc/301/stat", stat_line(301, "Web Content", 300)},
        {"proc/301/status", "Name:\tWeb Content\nVmRSS:\t  120000 kB\n"},
        {"proc/302/stat", stat_line(302, "kworker", 300)},
        {"proc/302/status", "Name:\tkworker\n"},
        {"proc/303/stat", "garbage"},
        {"proc/400/stat", stat_line(400, "sshd", 1)},
        {"proc/400/status", "Name:\tsshd\nVmRSS:\t    5000 kB\n"},
        {"proc/self/stat", stat_line(100, "ruzurizura", 1)},
        {"proc/meminfo", MEMINFO},
    });
    EXPECT_EQ(descendants_rss_kib(base, 100), 430000u);
    // No descendants means no figure, not zero, and the process's own 5000 kB is not given
    // instead.
    EXPECT_EQ(descendants_rss_kib(base, 400), std::nullopt) << "a process without children";
    EXPECT_EQ(descendants_rss_kib(root_ / "nothing", 100), std::nullopt) << "no /proc";
}

using InputDevicesTest = FixtureTree;

// The two kinds are found in different places: a deck by the vendor in the HID_ID of its uevent, a
// reader by the class of a USB interface. The reader's name then comes from the device folder
// above that interface, so 1-2:1.0 leads to 1-2/product.
TEST_F(InputDevicesTest, StreamDecksAndCardReadersFromSysfs) {
    // HID_ID holds bus, vendor and product as hexadecimal fields; the middle one, 0FD9, is what
    // marks a Stream Deck. The HID_PHYS line is there to be skipped.
    const std::string deck = "HID_ID=0003:00000FD9:00000080\nHID_NAME=Elgato Stream Deck MK.2\nHID_PHYS=usb-1/input0\n";
    // Beside the deck and the reader stand a receiver of another vendor, 046D, and a keyboard
    // whose interface class is 03 instead of 0b; both must stay out of the lists.
    const std::map<std::string, std::string> typical = {
        {"sys/bus/hid/devices/0003:0FD9:0080.0001/uevent", deck},
        {"sys/bus/hid/devices/0003:046D:C52B.0002/uevent", "HID_ID=0003:0000046D:0000C52B\nHID_NAME=Logitech Receiver\n"},
        {"sys/bus/usb/devices/1-2/product", "ACR122U PICC Interface\n"},
        {"sys/bus/usb/devices/1-2:1.0/bInterfaceClass", "0b\n"},
        {"sys/bus/usb/devices/1-3/product", "USB Keyboard\n"},
        {"sys/bus/usb/devices/1-3:1.0/bInterfaceClass", "03\n"},
    };
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;
        InputDevices expected;
    };
    // A reader without a product file is named after its device folder, so 3-1:1.0 gives "USB
    // smart-card reader 3-1". Of the malformed uevents, one has a name but a broken id, one the
    // right vendor but no name, and one no id at all: a deck is listed only when both can be read.
    const Case cases[] = {
        {"a deck and a reader among other devices", typical,
         {{"Elgato Stream Deck MK.2"}, {"ACR122U PICC Interface"}}},
        {"nothing plugged in", {}, {}},
        {"a deck with two HID interfaces is one deck, a lower-case vendor id counts",
         {{"sys/bus/hid/devices/0003:0FD9:0080.0001/uevent", deck},
          {"sys/bus/hid/devices/0003:0FD9:0080.0003/uevent",
           "HID_ID=0003:00000fd9:00000080\nHID_NAME=Elgato Stream Deck MK.2\n"}},
         {{"Elgato Stream Deck MK.2"}, {}}},
        {"a reader without a product name",
         {{"sys/bus/usb/devices/3-1:1.0/bInterfaceClass", "0b\n"}},
         {{}, {"USB smart-card reader 3-1"}}},
        {"malformed uevents are passed over",
         {{"sys/bus/hid/devices/a/uevent", "HID_ID=garbage\nHID_NAME=Elgato Stream Deck\n"},
          {"sys/bus/hid/devices/b/uevent", "HID_ID=0003:00000FD9:00000060\n"},
          {"sys/bus/hid/devices/c/uevent", "HID_NAME=no id\n"}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For "nothing plugged in" the tree is a bare folder without sys, so missing directories
        // have to give empty lists and not an error.
        const fs::path base = tree(std::to_string(&c - cases), c.files);
        EXPECT_EQ(read_input_devices(base), c.expected);
    }
}

TEST(BrowserFiguresTest, OnlyARunningBrowserHasMemoryAndAnUptime) {
    // The same instant is used for the start time and the call, which makes the uptime exactly
    // 90.0 and lets the test compare whole structs.
    const auto now = std::chrono::steady_clock::now();
    RuntimeStatus status;
    status.firefox_running = true;
    status.firefox_started_at = now - std::chrono::seconds(90);
    status.firefox_starts = 3;
    EXPECT_EQ(browser_figures(status, 4200, now), (BrowserFigures{true, 3, 4200, 90.0}));
    // The memory figure 4200 is still passed in but must be dropped once the browser is not
    // running. The number of starts stays at 3, as it counts over the daemon's life.
    status.firefox_running = false;
    status.firefox_started_at.reset();
    EXPECT_EQ(browser_figures(status, 4200, now), (BrowserFigures{false, 3, std::nullopt, std::nullopt}));
}

// The control task's recoveries reach the report through the runtime
// status, the last reason cut where a log line would be.
TEST(BrowserFiguresTest, RecoveriesCountAndTheLastOneIsNamedWithItsAge) {
    auto [state, receiver] = make_runtime_status_channel();
    // Read before any recovery is marked, so the count is seen to start at zero.
    EXPECT_EQ(browser_figures(receiver.latest(), std::nullopt, std::chrono::steady_clock::now()).recoveries, 0u);
    state.mark_recovery("page shown again: it was lost (about:tabcrashed)");
    // 15 characters and 600 x's make 615, which is over the limit of 512 checked below.
    state.mark_recovery("browser ended: " + std::string(600, 'x'));
    const auto status = receiver.latest();
    // The time of the report is set from the recorded recovery time and not from the clock, so the
    // age is exactly 7 seconds. Dereferencing it relies on mark_recovery having set it.
    const auto figures = browser_figures(status, std::nullopt, *status.last_recovery_at + std::chrono::seconds(7));
    EXPECT_EQ(figures.recoveries, 2u);
    ASSERT_TRUE(figures.last_recovery_reason);
    EXPECT_EQ(figures.last_recovery_reason->size(), 512u);
    // The cut takes the end of the text away, so the cause at its start survives; the first reason
    // has been replaced.
    EXPECT_TRUE(figures.last_recovery_reason->starts_with("browser ended: xxx"));
    EXPECT_EQ(figures.last_recovery_age_s, 7.0);
}

TEST(HealthReportTest, ShapeOfTheReport) {
    HealthReport report;
    report.device_id = "kiosk-07";
    report.version = "0.1.0";
    report.daemon_uptime_s = 12.5;
    // Filled by position in the order of the struct's fields; the null is the temperature and 4096
    // the free bytes. A field inserted in the middle would shift these values.
    report.system = {100.0, std::array<double, 3>{0.5, 0.25, 1.0}, 2048, 1024, std::nullopt, 4096};
    report.browser = {true, 2, 5000, 30.0, 1, "page shown again: it was lost (about:tabcrashed)", 4.5};
    report.input_devices = {{"Elgato Stream Deck MK.2"}, {}};
    // The byte 0xff is not valid UTF-8. Log text can hold such bytes, and the encoder has to
    // replace them with U+FFFD, since nlohmann's dump throws on them by default and the whole
    // report would be lost.
    report.recent_problems = {"2026-01-01T00:00:00.000000Z  WARN a.cpp:1: failed \xff"};
    const Json body = Json::parse(encode_health_report(report));
    const Json expected = Json::parse(R"json({
        "device_id": "kiosk-07", "version": "0.1.0", "daemon_uptime_s": 12.5,
        "system": {"uptime_s": 100.0, "load_average": [0.5, 0.25, 1.0], "memory_total_kib": 2048,
                   "memory_available_kib": 1024, "temperature_c": null, "state_free_bytes": 4096},
        "browser": {"running": true, "starts": 2, "rss_kib": 5000, "uptime_s": 30.0, "recoveries": 1,
                    "last_recovery_reason": "page shown again: it was lost (about:tabcrashed)",
                    "last_recovery_age_s": 4.5},
        "input_devices": {"stream_decks": ["Elgato Stream Deck MK.2"], "card_readers": []},
        "recent_problems": ["2026-01-01T00:00:00.000000Z  WARN a.cpp:1: failed \ufffd"]})json");
    // Comparing parsed values leaves the order of the members and the spacing free; the names, the
    // types and the nulls are what is fixed.
    EXPECT_EQ(body, expected) << body.dump(2);

    // Nothing known: every optional figure is null, and the members stay.
    const Json empty = Json::parse(encode_health_report(HealthReport{}));
    // at() throws when a member is missing, so a figure that was left out fails the test instead
    // of passing as null.
    for (const char* member : {"uptime_s", "load_average", "memory_total_kib", "memory_available_kib", "temperature_c",
                               "state_free_bytes"})
        EXPECT_TRUE(empty["system"].at(member).is_null()) << member;
    for (const char* member : {"rss_kib", "uptime_s", "last_recovery_reason", "last_recovery_age_s"})
        EXPECT_TRUE(empty["browser"].at(member).is_null()) << member;
    // A list with nothing in it is an empty array, so a reader of the report can loop over it
    // without testing for null.
    EXPECT_EQ(empty["recent_problems"], Json::array());
}

// From the machine's own /proc and /sys: plausible, not exact.
TEST(HealthReportTest, FromThisMachine) {
    HealthSources sources;
    sources.state_dir = fs::temp_directory_path();
    sources.version = "test";
    // Set five seconds back, so the daemon's uptime has a known lower bound without the test
    // having to wait.
    sources.daemon_started = std::chrono::steady_clock::now() - std::chrono::seconds(5);
    // Left at its defaults, which describe a browser that is not running.
    RuntimeStatus status;
    const Json body = Json::parse(make_health_report(sources, "kiosk-07", status));
    // get<double> throws on null, so this line also demands that the figure is there.
    EXPECT_GT(body["system"]["uptime_s"].get<double>(), 0.0);
    ASSERT_EQ(body["system"]["load_average"].size(), 3u);
    const auto total = body["system"]["memory_total_kib"].get<std::uint64_t>();
    const auto available = body["system"]["memory_available_kib"].get<std::uint64_t>();
    EXPECT_GT(total, 0u);
    EXPECT_LE(available, total);
    EXPECT_GT(body["system"]["state_free_bytes"].get<std::uint64_t>(), 0u);
    const Json& temperature = body["system"]["temperature_c"];
    // A machine without thermal zones, such as many virtual ones, reports null here, so the range
    // is checked only when there is a reading.
    if (!temperature.is_null()) {
        EXPECT_GT(temperature.get<double>(), -50.0);
        EXPECT_LT(temperature.get<double>(), 150.0);
    }
    EXPECT_GE(body["daemon_uptime_s"].get<double>(), 5.0);
    EXPECT_FALSE(body["browser"]["running"].get<bool>());
    EXPECT_TRUE(body["input_devices"]["stream_decks"].is_array());
    EXPECT_TRUE(body["input_devices"]["card_readers"].is_array());
    // The version is the package's, set by the build.
    EXPECT_STRNE(DAEMON_VERSION, "unknown");
    EXPECT_EQ(HealthSources{}.version, DAEMON_VERSION);
    // This test process has no children: no browser memory to sum.
    EXPECT_EQ(descendants_rss_kib("/", static_cast<int>(::getpid())), std::nullopt);
}

}  // namespace
}  // namespace ruzurizura
