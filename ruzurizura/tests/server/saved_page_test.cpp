// The saved page: where it lives, what a usable file holds, and that a
// writer that dies half-way never leaves a file that cannot be read.
#include "server/saved_page.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "temp_folder.hpp"
#include "wait_until.hpp"
#include "device/regular_file.hpp"

namespace ruzurizura {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StateDirectory, FirstEntryOfTheListOrTheDefault) {
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, "/var/lib/ruzurizura"},
        {"", "/var/lib/ruzurizura"},
        {"/var/lib/ruzurizura", "/var/lib/ruzurizura"},
        {"/var/lib/a:/var/lib/b", "/var/lib/a"},
        {":/var/lib/b", "/var/lib/ruzurizura"},
        {"/srv/kiosk state", "/srv/kiosk state"},
    };
    for (const auto& [variable, expected] : cases)
        EXPECT_EQ(state_directory(variable), fs::path(expected)) << (variable ? variable : "(unset)");
}

TEST(OfflineStartSettings, ReadFromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> env;
        OfflineStartSettings expected;
    };
    const fs::path default_file = "/var/lib/ruzurizura/last-page.json";
    const Case cases[] = {
        {{}, {true, default_file, 30'000ms}},
        {{{"STATE_DIRECTORY", "/run/s:/x"}}, {true, "/run/s/last-page.json", 30'000ms}},
        {{{"KIOSK_OFFLINE_START", "0"}}, {false, default_file, 30'000ms}},
        {{{"KIOSK_OFFLINE_START", "1"}}, {true, default_file, 30'000ms}},
        {{{"KIOSK_OFFLINE_START", ""}}, {true, default_file, 30'000ms}},
        {{{"KIOSK_OFFLINE_START_DELAY_MS", "1500"}}, {true, default_file, 1'500ms}},
        {{{"KIOSK_OFFLINE_START_DELAY_MS", "0"}}, {true, default_file, 0ms}},
        {{{"KIOSK_OFFLINE_START_DELAY_MS", "-5"}}, {true, default_file, 30'000ms}},
        {{{"KIOSK_OFFLINE_START_DELAY_MS", "10s"}}, {true, default_file, 30'000ms}},
        {{{"KIOSK_OFFLINE_START_DELAY_MS", ""}}, {true, default_file, 30'000ms}},
    };
    for (const auto& c : cases) {
        const auto got = offline_start_settings([&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(got, c.expected) << (c.env.empty() ? "(empty)" : c.env.begin()->first + "=" + c.env.begin()->second);
    }
}

TEST(SavedPageContent, OnlyAnObjectWithAUsableUrl) {
    EXPECT_EQ(encode_saved_page("http://a.example/?q=\"x\""), "{\"display_url\":\"http://a.example/?q=\\\"x\\\"\"}\n");
    EXPECT_EQ(decode_saved_page(encode_saved_page("http://a.example/")).value(), "http://a.example/");
    const std::pair<std::string, std::string> refused[] = {
        {"", "not JSON"},
        {"{\"display_url\":\"http://a", "not JSON"},
        {"\"http://a.example/\"", "not a JSON object"},
        {"{}", "no display_url string in it"},
        {"{\"display_url\":5}", "no display_url string in it"},
        {"{\"display_url\":\"\"}", "display_url is empty"},
        {"{\"display_url\":\"javascript:alert(1)\"}", "refusing a javascript: URL"},
        {"{\"display_url\":\" JavaScript:alert(1)\"}", "refusing a javascript: URL"},
        {"{\"display_url\":\"file:///srv/kiosk/index.html\"}", "refusing a file: URL"},
    };
    for (const auto& [content, reason] : refused) {
        const auto decoded = decode_saved_page(content);
        ASSERT_FALSE(decoded.ok()) << content;
        EXPECT_EQ(decoded.error().text(), reason) << content;
    }
}

class SavedPageFile : public ::testing::Test {
protected:
    void write(const std::string& content) { std::ofstream(file_, std::ios::binary) << content; }
    std::string read() {
        std::ifstream in(file_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    ino_t inode() {
        struct stat st {};
        return ::stat(file_.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    const kiosk_test::TempFolder folder_{"kiosk-saved-page-test"};
    const fs::path dir_ = folder_.path();
    const fs::path file_ = dir_ / "last-page.json";
};

TEST_F(SavedPageFile, UnusableFilesAreNamedAtWarnAndGiveNoPage) {
    const std::string prefix = "not using the saved page " + file_.string() + ": ";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string reason;
    };
    const Case cases[] = {
        {"corrupt", [&] { write("{\"display_url\":\"http://a.exa"); }, "not JSON"},
        {"script", [&] { write("{\"display_url\":\"javascript:void(0)\"}"); }, "refusing a javascript: URL"},
        {"oversized",
         [&] { write("{\"display_url\":\"http://a/" + std::string(SAVED_PAGE_MAX_BYTES, 'x') + "\"}"); },
         "larger than 65536 bytes"},
        {"directory", [&] { fs::create_directory(file_); }, "not a regular file"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file_);
        c.make();
        kiosk_test::LogCapture capture("debug");
        SavedPage page(file_);
        EXPECT_EQ(page.load(), std::nullopt);
        EXPECT_EQ(capture->messages(spdlog::level::warn, "ruzurizura::saved_page"),
                  std::vector<std::string>{prefix + c.reason});
    }
    // No file is no news.
    fs::remove_all(file_);
    kiosk_test::LogCapture capture("debug");
    EXPECT_EQ(SavedPage(file_).load(), std::nullopt);
    EXPECT_TRUE(capture->messages(spdlog::level::warn).empty());
}

TEST_F(SavedPageFile, APageIsWrittenOnlyWhenItChanges) {
    SavedPage page(file_);
    page.save("http://a.example/");
    EXPECT_EQ(read(), "{\"display_url\":\"http://a.example/\"}\n");
    const ino_t first = inode();
    page.save("http://a.example/");
    EXPECT_EQ(inode(), first) << "the same page was written again";

    // A later run that read the page does not write it again either.
    SavedPage next_run(file_);
    EXPECT_EQ(next_run.load(), "http://a.example/");
    next_run.save("http://a.example/");
    EXPECT_EQ(inode(), first);
    next_run.save("http://b.example/");
    EXPECT_NE(inode(), first);
    EXPECT_EQ(SavedPage(file_).load(), "http://b.example/");

    // Pages that would be refused when read back are not kept.
    next_run.save("javascript:alert(1)");
    next_run.save("");
    EXPECT_EQ(SavedPage(file_).load(), "http://b.example/");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no file but the page";
}

TEST_F(SavedPageFile, TheKiosksOwnPagesAreTheOnlyFilePagesKept) {
    const fs::path content = dir_ / "content";
    fs::create_directory(content);
    std::ofstream(content / "setup.html") << "<p>x</p>";
    std::ofstream(dir_ / "other.html") << "<p>x</p>";
    const std::string own = "file://" + (content / "setup.html").string();
    SavedPage page(file_, content);
    page.save(own);
    EXPECT_EQ(SavedPage(file_, content).load(), own);

    const std::string refused[] = {
        "file://" + (dir_ / "other.html").string(),
        "file://" + content.string() + "/../other.html",
        "file://" + content.string() + "/%2e%2e/other.html",
        "file://evil" + (content / "setup.html").string(),
        "file:///etc/passwd",
    };
    for (const auto& url : refused) {
        page.save(url);
        EXPECT_EQ(SavedPage(file_, content).load(), own) << url;
        write(encode_saved_page(url));
        kiosk_test::LogCapture capture("debug");
        EXPECT_EQ(SavedPage(file_, content).load(), std::nullopt) << url;
        EXPECT_EQ(capture->messages(spdlog::level::warn, "ruzurizura::saved_page"),
                  std::vector<std::string>{"not using the saved page " + file_.string() + ": refusing a file: URL"});
        write(encode_saved_page(own));
    }
    // Read without the folder, as before: no file: page at all.
    kiosk_test::LogCapture capture("debug");
    EXPECT_EQ(SavedPage(file_).load(), std::nullopt);
}

TEST_F(SavedPageFile, AFailedWriteIsOneWarningAndKeepsTheOldPage) {
    SavedPage page(file_);
    page.save("http://a.example/");
    // A directory in the temporary file's place makes the write fail.
    fs::create_directory(dir_ / ".last-page.json.tmp");
    kiosk_test::LogCapture capture("debug");
    page.save("http://b.example/");
    const auto warnings = capture->messages(spdlog::level::warn, "ruzurizura::saved_page");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("failed to save the page to " + file_.string() + ": cannot create ")) << warnings[0];
    EXPECT_EQ(SavedPage(file_).load(), "http://a.example/");
    // The next attempt, with the way clear, goes through.
    fs::remove(dir_ / ".last-page.json.tmp");
    page.save("http://b.example/");
    EXPECT_EQ(SavedPage(file_).load(), "http://b.example/");
}

// A state folder that is not there (the daemon run outside its package)
// is one WARN for a page, however many polls save it, until a write goes
// through or the page changes.
TEST_F(SavedPageFile, AFolderThatIsNotThereIsOneWarningPerPage) {
    const fs::path missing = dir_ / "state";
    SavedPage page(missing / "last-page.json");
    kiosk_test::LogCapture capture("debug");
    const auto warnings = [&] { return capture->messages(spdlog::level::warn, "ruzurizura::saved_page").size(); };
    for (int poll = 0; poll < 5; ++poll) page.save("http://a.example/");
    EXPECT_EQ(warnings(), 1u);
    for (int poll = 0; poll < 5; ++poll) page.save("http://b.example/");
    EXPECT_EQ(warnings(), 2u) << "a new page warns again";
    // The folder appears: the same page is written at the next save.
    fs::create_directory(missing);
    page.save("http://b.example/");
    EXPECT_EQ(SavedPage(missing / "last-page.json").load(), "http://b.example/");
    // Gone again: the next failure is news.
    fs::remove_all(missing);
    page.save("http://c.example/");
    page.save("http://c.example/");
    EXPECT_EQ(warnings(), 3u);
}

// The file is the daemon's alone, its temporary is never reached through a
// link, and nothing is written that a later load would refuse.
TEST_F(SavedPageFile, TheFileIsPrivateLinkSafeAndNeverTooLargeToLoad) {
    SavedPage page(file_);
    page.save("http://a.example/");
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link in the temporary file's place, to a file of someone else's.
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "untouched";
    fs::create_symlink(victim, dir_ / ".last-page.json.tmp");
    page.save("http://b.example/");
    EXPECT_EQ(SavedPage(file_).load(), "http://b.example/");
    std::ifstream victim_in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim_in), {}), "untouched");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / ".last-page.json.tmp")));

    // A page whose file would be larger than a load accepts is refused
    // with one warning, and the page before it stays.
    kiosk_test::LogCapture capture("debug");
    std::string huge = "http://c.example/" + std::string(SAVED_PAGE_MAX_BYTES, 'x');
    page.save(huge);
    page.save(huge);
    const auto warnings = capture->messages(spdlog::level::warn, "ruzurizura::saved_page");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "failed to save the page to " + file_.string() + ": the page takes " +
                               std::to_string(encode_saved_page(huge).size()) + " bytes, more than the 65536 a saved page may");
    EXPECT_EQ(SavedPage(file_).load(), "http://b.example/");
    // The largest page that fits is kept and read back.
    const std::size_t room = SAVED_PAGE_MAX_BYTES - encode_saved_page("http://d.example/").size();
    const std::string largest = "http://d.example/" + std::string(room, 'y');
    ASSERT_EQ(encode_saved_page(largest).size(), SAVED_PAGE_MAX_BYTES);
    page.save(largest);
    EXPECT_EQ(SavedPage(file_).load(), largest);
}

TEST_F(SavedPageFile, AWriterKilledAtAnyMomentLeavesAWholePage) {
    // Large pages, so that each write takes a while and kills land in all
    // of its steps; a reader must find one of the two, whole, every time.
    const std::string page_a = "http://a.example/" + std::string(60'000, 'a');
    const std::string page_b = "http://b.example/" + std::string(60'000, 'b');
    ASSERT_TRUE(replace_file(file_, encode_saved_page(page_a)).ok());
    constexpr int ROUNDS = 20;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        const std::string before = read();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0; i < 2000; ++i) (void)replace_file(file_, encode_saved_page(i % 2 ? page_a : page_b));
            ::_exit(0);
        }
        // Kill it once it has replaced the file at least once, a little
        // later each round.
        (void)kiosk_test::wait_until([&] { return read() != before; }, kiosk_test::WAIT_LIMIT,
                                     std::chrono::milliseconds{1});
        std::this_thread::sleep_for(std::chrono::microseconds(150 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        kiosk_test::LogCapture capture("debug");
        const auto loaded = SavedPage(file_).load();
        ASSERT_TRUE(loaded == page_a || loaded == page_b) << "a partial page: " << read().size() << " bytes";
        EXPECT_TRUE(capture->messages(spdlog::level::warn).empty());
    }
    // Whatever temporary file the last writer left is written over.
    SavedPage page(file_);
    page.save("http://c.example/");
    EXPECT_EQ(SavedPage(file_).load(), "http://c.example/");
    EXPECT_FALSE(fs::exists(dir_ / ".last-page.json.tmp"));
}

}  // namespace
}  // namespace ruzurizura
