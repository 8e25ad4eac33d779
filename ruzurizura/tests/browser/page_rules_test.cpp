#include "browser/page_rules.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace ruzurizura;
using namespace std::chrono_literals;

TEST(PageToShowTest, RetriesWithDoublingPausesAndCoalescesRequests) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0{};
    PageToShow page;
    EXPECT_FALSE(page.due(t0));
    EXPECT_FALSE(page.reapply()) << "nothing was asked for";
    page.navigate("A");
    ASSERT_TRUE(page.due(t0));
    std::vector<std::chrono::seconds> pauses;
    Clock::time_point now = t0;
    for (int i = 0; i < 8; ++i) {
        page.failed(page.generation(), now, RetryPauses{});
        pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(*page.retry_at() - now));
        EXPECT_FALSE(page.due(now));
        now = *page.retry_at();
        EXPECT_TRUE(page.due(now));
    }
    EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));

    // An attempt that was overtaken by a newer request counts for nothing.
    const auto old_generation = page.generation();
    page.navigate("B");
    page.shown(old_generation);
    EXPECT_TRUE(page.due(now));
    page.failed(old_generation, now, RetryPauses{});
    EXPECT_TRUE(page.due(now));
    page.shown(page.generation());
    EXPECT_FALSE(page.due(now));
    EXPECT_FALSE(page.retry_at());

    // Relaunches in a row leave one re-show of the page, at once.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(page.reapply());
    EXPECT_TRUE(page.due(now));
    EXPECT_TRUE(page.is_reapply());
    EXPECT_EQ(page.url(), "B");
    page.shown(page.generation());
    EXPECT_FALSE(page.due(now));

    // A relaunch while the page still waits to be shown leaves it waiting,
    // as a first showing.
    page.navigate("C");
    EXPECT_TRUE(page.reapply());
    EXPECT_FALSE(page.is_reapply());
    EXPECT_EQ(page.url(), "C");
    EXPECT_TRUE(page.due(now));
}

TEST(PageUrlTest, ScriptAndFileUrlsAreRecognisedAsABrowserReadsThem) {
    struct Case {
        const char* url;
        bool script;
        bool file;
    } cases[] = {
        {"javascript:alert(1)", true, false},  {"JavaScript:alert(1)", true, false},  {" \x01javascript:x", true, false},
        {"java\tscript:x", true, false},        {"jav\nascript:x", true, false},       {"http://a/javascript:x", false, false},
        {"https://example.org/", false, false}, {"about:blank", false, false},        {"javascripts:x", false, false},
        {"data:text/html,x", false, false},     {"", false, false},                   {"file:///etc/passwd", false, true},
        {"FILE:///srv/kiosk/a.html", false, true}, {" \tfi\nle:/x", false, true},      {"files:///x", false, false},
        {"http://a/file:///x", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_script_url(c.url), c.script) << c.url;
        EXPECT_EQ(is_file_url(c.url), c.file) << c.url;
    }
    EXPECT_TRUE(same_page_url("http://a:1/", "http://a:1"));
    EXPECT_TRUE(same_page_url("http://a/x", "http://a/x"));
    EXPECT_FALSE(same_page_url("http://a/x", "http://a/y"));
}

TEST(PageUrlTest, UserInformationIsFoundInTheAuthorityAlone) {
    const std::pair<const char*, bool> cases[] = {
        {"https://kiosk:hunter2@kiosk.example/", true}, {"http://token@kiosk.example:8080", true},
        {"https://kiosk.example/", false},               {"https://kiosk.example/a@b", false},
        {"https://kiosk.example?by=a@b", false},         {"https://kiosk.example#a@b", false},
        {"https://kiosk.example\\@evil/", false},       {"mailto:a@b", false},
        {"", false},
    };
    for (const auto& [url, has] : cases) EXPECT_EQ(has_user_information(url), has) << url;
}

TEST(WatchdogTest, ActsOnCrashesAndSilenceOnly) {
    struct Case {
        PageCheck check;
        unsigned silent_before;
        unsigned lost_before;
        WatchdogVerdict verdict;
    } cases[] = {
        {PageCheck::Healthy, 0, 0, {WatchdogAction::None, 0, 0}},
        {PageCheck::Healthy, 1, 2, {WatchdogAction::None, 0, 0}},
        {PageCheck::PageLost, 0, 0, {WatchdogAction::ShowAgain, 0, 1}},
        {PageCheck::PageLost, 1, 1, {WatchdogAction::ShowAgain, 0, 2}},
        {PageCheck::PageLost, 0, 2, {WatchdogAction::EndBrowserForPage, 0, 0}},
        {PageCheck::ScriptSilent, 0, 0, {WatchdogAction::ShowAgain, 0, 1}},
        {PageCheck::ScriptSilent, 1, 1, {WatchdogAction::ShowAgain, 0, 2}},
        {PageCheck::ScriptSilent, 0, 2, {WatchdogAction::EndBrowserForPage, 0, 0}},
        {PageCheck::ScriptSilent, 0, 7, {WatchdogAction::EndBrowserForPage, 0, 0}},
        {PageCheck::BrowserSilent, 0, 0, {WatchdogAction::None, 1, 0}},
        // Silence in between neither counts as a lost page nor breaks the row.
        {PageCheck::BrowserSilent, 0, 2, {WatchdogAction::None, 1, 2}},
        {PageCheck::BrowserSilent, 1, 0, {WatchdogAction::EndBrowser, 0, 0}},
        {PageCheck::BrowserSilent, 1, 2, {WatchdogAction::EndBrowser, 0, 0}},
        {PageCheck::BrowserSilent, 5, 0, {WatchdogAction::EndBrowser, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judge_page_check(c.check, c.silent_before, c.lost_before), c.verdict)
            << static_cast<int>(c.check) << " after " << c.silent_before << " silent, " << c.lost_before << " lost";

    // The kernel says the browser's main process is stopped: its first
    // silence ends it; an answer, or a page lost, is judged as ever.
    const Case stopped[] = {
        {PageCheck::BrowserSilent, 0, 0, {WatchdogAction::EndStoppedBrowser, 0, 0}},
        {PageCheck::BrowserSilent, 0, 2, {WatchdogAction::EndStoppedBrowser, 0, 0}},
        {PageCheck::Healthy, 1, 0, {WatchdogAction::None, 0, 0}},
        {PageCheck::PageLost, 0, 0, {WatchdogAction::ShowAgain, 0, 1}},
        {PageCheck::ScriptSilent, 0, 2, {WatchdogAction::EndBrowserForPage, 0, 0}},
    };
    for (const auto& c : stopped)
        EXPECT_EQ(judge_page_check(c.check, c.silent_before, c.lost_before, true), c.verdict)
            << static_cast<int>(c.check) << " after " << c.silent_before << " silent, " << c.lost_before
            << " lost, main process stopped";

    const std::pair<const char*, bool> pages[] = {
        {"about:tabcrashed", true},
        {"about:tabcrashed?e=tabcrashed&u=http%3A//a/", true},
        {"about:neterror?e=connectionFailure&u=http%3A//127.0.0.1%3A1/", true},
        {"about:certerror?e=nssBadCert", true},
        {"about:blocked?e=deceptiveBlocked", true},
        {"about:httpsonlyerror?e=httpsOnlyErrorPage", true},
        {"ABOUT:TabCrashed", true},
        {"about:blank", false},
        {"about:tabcrashedx", false},
        {"http://a/about:tabcrashed", false},
        {"http://127.0.0.1/next", false},
        {"", false},
    };
    for (const auto& [url, error] : pages) EXPECT_EQ(is_browser_error_page(url), error) << url;

    // Where a key chord takes the kiosk's tab: the browser's own pages.
    const std::tuple<const char*, const char*, bool> instead[] = {
        {"about:home", "http://a/", true},
        {"about:preferences#privacy", "http://a/", true},
        {"ABOUT:blank", "http://a/", true},
        {"about:blank", "about:blank", false},
        {"about:blank/", "about:blank", false},
        {"http://a/next", "http://a/", false},
        {"http://a/about:home", "http://a/", false},
        {"abou", "http://a/", false},
        {"", "http://a/", false},
    };
    for (const auto& [shown, to_show, left] : instead)
        EXPECT_EQ(is_browser_page_instead(shown, to_show), left) << shown << " for " << to_show;
}

TEST(PageVerdictTest, OneRuleForThePageAskedForSavedAndOpenedWith) {
    char name[] = "/tmp/kiosk-page-verdict-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::filesystem::path content = std::filesystem::path(name) / "content";
    std::filesystem::create_directory(content);
    std::ofstream(content / "setup.html") << "<p>x</p>";
    const std::string own = "file://" + (content / "setup.html").string();
    const std::pair<std::string, PageVerdict> cases[] = {
        {"https://kiosk.example/", PageVerdict::WebPage},
        {"HTTP://kiosk.example/", PageVerdict::WebPage},
        {own, PageVerdict::LocalPage},
        {"FILE" + own.substr(4), PageVerdict::LocalPage},
        {"file:///etc/passwd", PageVerdict::ForeignFile},
        {" \tfi\nle:" + own.substr(5), PageVerdict::ForeignFile},
        {"javascript:alert(1)", PageVerdict::Script},
        {" \x01Java\tScript:alert(1)", PageVerdict::Script},
        // The browser reads the scheme past leading blanks; the command line takes it as written.
        {" http://kiosk.example/", PageVerdict::OtherPage},
        {"about:blank", PageVerdict::OtherPage},
        {"data:text/html,<p>x</p>", PageVerdict::OtherPage},
        {"-profile", PageVerdict::OtherPage},
        {"kiosk.example", PageVerdict::OtherPage},
        {"", PageVerdict::OtherPage},
    };
    for (const auto& [url, verdict] : cases) {
        EXPECT_EQ(judge_page(url, content), verdict) << url;
        const bool refused = verdict == PageVerdict::Script || verdict == PageVerdict::ForeignFile;
        EXPECT_EQ(page_refusal(verdict).has_value(), refused) << url;
        EXPECT_EQ(opens_with(verdict), verdict == PageVerdict::WebPage || verdict == PageVerdict::LocalPage) << url;
    }
    EXPECT_EQ(page_refusal(PageVerdict::Script), "a javascript: URL");
    EXPECT_EQ(page_refusal(PageVerdict::ForeignFile), "a file: URL");
    EXPECT_EQ(judge_page(own, ""), PageVerdict::ForeignFile) << "without the folder";
    std::filesystem::remove_all(name);
}

}  // namespace
