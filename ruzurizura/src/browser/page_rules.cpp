/*
 * Judges URLs and keeps the state of the one page the kiosk should show. judge_page sorts a URL by
 * its scheme, and page_refusal and opens_with work from that verdict alone. judge_page_check keeps
 * no state: the caller passes back the counts of the last verdict. In PageToShow a request starts
 * a new generation, due tells when to try, and shown or failed reports the outcome with the
 * generation the attempt was made for.
 */
#include "browser/page_rules.hpp"

#include <algorithm>

#include "browser/local_pages.hpp"
#include "text.hpp"
#include "url_scheme.hpp"

namespace ruzurizura {

std::string scheme_as_read(std::string_view url) {
    // Browsers drop leading C0 controls and spaces, and tabs and line
    // breaks anywhere, before they read the scheme, whose case is ignored.
    std::string scheme;
    bool leading = true;
    for (char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (leading && byte <= 0x20) continue;
        leading = false;
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c == ':') break;
        scheme += c;
        // "javascript" has 10 letters, so an eleventh rules out both schemes looked for here, and
        // a long URL is not copied to its end.
        if (scheme.size() > 10) return {};
    }
    return lowercase_scheme(scheme);
}

bool is_script_url(std::string_view url) { return scheme_as_read(url) == "javascript"; }

bool is_file_url(std::string_view url) { return scheme_as_read(url) == "file"; }

bool has_user_information(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return false;
    const auto authority = url.substr(scheme_end + 3);
    return authority.substr(0, authority.find_first_of("/?#\\")).find('@') != std::string_view::npos;
}

PageVerdict judge_page(std::string_view url, const std::filesystem::path& content_folder) {
    if (is_script_url(url)) return PageVerdict::Script;
    if (is_file_url(url)) return is_local_page(url, content_folder) ? PageVerdict::LocalPage : PageVerdict::ForeignFile;
    const auto scheme = url_scheme(url);
    return scheme == "http" || scheme == "https" ? PageVerdict::WebPage : PageVerdict::OtherPage;
}

std::optional<std::string_view> page_refusal(PageVerdict verdict) {
    switch (verdict) {
        case PageVerdict::Script: return "a javascript: URL";
        case PageVerdict::ForeignFile: return "a file: URL";
        case PageVerdict::LocalPage:
        case PageVerdict::WebPage:
        case PageVerdict::OtherPage: break;
    }
    return std::nullopt;
}

bool opens_with(PageVerdict verdict) { return verdict == PageVerdict::LocalPage || verdict == PageVerdict::WebPage; }

bool same_page_url(std::string_view shown, std::string_view asked) {
    // The browser writes a bare origin with its root path.
    if (shown == asked) return true;
    return shown.size() == asked.size() + 1 && shown.back() == '/' && shown.substr(0, asked.size()) == asked;
}

WatchdogVerdict judge_page_check(PageCheck check, unsigned silent_checks, unsigned lost_checks, bool main_stopped) {
    switch (check) {
        case PageCheck::Healthy: return {WatchdogAction::None, 0, 0};
        case PageCheck::PageLost:
        case PageCheck::ScriptSilent:
            // With a limit of 3, counts of 0 and 1 before this check show the page again, and a
            // count of 2 ends the browser. The browser did answer, so the silent count goes back
            // to 0.
            if (lost_checks + 1 >= LOST_CHECKS_TO_END) return {WatchdogAction::EndBrowserForPage, 0, 0};
            return {WatchdogAction::ShowAgain, 0, lost_checks + 1};
        case PageCheck::BrowserSilent:
            if (main_stopped) return {WatchdogAction::EndStoppedBrowser, 0, 0};
            if (silent_checks + 1 >= SILENT_CHECKS_TO_END) return {WatchdogAction::EndBrowser, 0, 0};
            // The lost count is passed on unchanged, so one unanswered check does not restart that
            // row.
            return {WatchdogAction::None, silent_checks + 1, lost_checks};
    }
    return {};
}

bool is_browser_error_page(std::string_view url) {
    // Firefox's own pages for a crashed tab and for a page it could not or
    // would not load; their URLs carry the reason after the name.
    static constexpr std::string_view ERROR_PAGES[] = {"about:tabcrashed", "about:neterror", "about:certerror",
                                                       "about:blocked", "about:httpsonlyerror",
                                                       "about:restartrequired"};
    // A browser reads its own pages' names, like a scheme, in any case.
    const std::string lower = kiosk_runtime::ascii_lowercase(url.substr(0, 32));
    for (auto page : ERROR_PAGES) {
        // A URL shorter than the name fails this comparison, so the index below stays inside the
        // string.
        if (lower.compare(0, page.size(), page) != 0) continue;
        // The name ends there: "about:neterror?e=..." yes, "about:blockedx" no.
        if (lower.size() == page.size() || lower[page.size()] == '?' || lower[page.size()] == '#') return true;
    }
    return false;
}

bool is_browser_page_instead(std::string_view shown, std::string_view to_show) {
    return url_scheme(shown) == "about" && !same_page_url(shown, to_show);
}

void PageToShow::navigate(std::string url) {
    url_ = std::move(url);
    reapply_ = false;
    settle_new_request();
}

bool PageToShow::reapply() {
    if (!url_) return false;
    // Only a page that had been shown becomes a reapply. A navigation still waiting when the
    // browser relaunches stays a navigation, and an earlier reapply keeps its mark.
    if (shown_) reapply_ = true;
    settle_new_request();
    return true;
}

void PageToShow::settle_new_request() {
    ++generation_;
    shown_ = false;
    pause_ = {};
    // The earliest possible time makes the new request due at once, whatever pause the last one
    // had reached.
    retry_at_ = std::chrono::steady_clock::time_point::min();
}

bool PageToShow::due(std::chrono::steady_clock::time_point now) const {
    return url_ && !shown_ && now >= retry_at_;
}

std::optional<std::chrono::steady_clock::time_point> PageToShow::retry_at() const {
    if (!url_ || shown_) return std::nullopt;
    return retry_at_;
}

void PageToShow::shown(std::uint64_t generation) {
    // The outcome of an attempt for an older request must not mark the newer one as shown, nor
    // delay it.
    if (generation != generation_) return;
    shown_ = true;
    reapply_ = false;
    pause_ = {};
}

void PageToShow::failed(std::uint64_t generation, std::chrono::steady_clock::time_point now,
                        const RetryPauses& pauses) {
    if (generation != generation_) return;
    // A zero pause means no failure yet. The default pauses run 2, 4, 8, 16, 32 and then 60
    // seconds, as 64 is over the cap.
    pause_ = pause_ == std::chrono::steady_clock::duration{} ? pauses.first : std::min(pause_ * 2, pauses.cap);
    retry_at_ = now + pause_;
}

}  // namespace ruzurizura
