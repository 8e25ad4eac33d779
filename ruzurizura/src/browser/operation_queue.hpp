// The browser control task's operation queue: what the requests asked the
// browser for, taken in as soon as they arrive, and which operation comes
// next: the page to show first (when its retry is due), then screenshots,
// then attribute changes in arrival order.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>

#include "browser/browser_requests.hpp"
#include "browser/page_rules.hpp"

namespace ruzurizura {

// Show the page to show: `url`, for the request of `generation`; `reapply`
// after a relaunch; `anew`: load it again whatever the context holds (a
// check found it lost).
struct ShowPage {
    std::string url;
    bool reapply = false;
    bool anew = false;
    std::uint64_t generation = 0;
    friend bool operator==(const ShowPage&, const ShowPage&) = default;
};

class OperationQueue {
public:
    using Clock = std::chrono::steady_clock;

    PageToShow& page() { return page_; }
    const PageToShow& page() const { return page_; }

    void add(SetAttribute request) { attributes_.push_back(std::move(request)); }
    void add(CaptureScreenshot request) { captures_.push_back(std::move(request)); }

    // A notice of a relaunched browser at `now`: notices that follow each
    // other collapse into one, dropped between two operations.
    void note_relaunch(Clock::time_point now);
    // The notice to act on, if one came: when the latest came.
    std::optional<Clock::time_point> take_relaunch();

    // The next page load is to load it anew (a check found it lost).
    void load_anew() { load_anew_ = true; }
    // The page to show, when it is due at `now`.
    std::optional<ShowPage> take_due_page(Clock::time_point now);
    std::optional<CaptureScreenshot> take_capture();
    std::optional<SetAttribute> take_attribute();

    // The generation an attempt to show `show` counts for: the request
    // that stands when the browser is asked for the page (a relaunch's
    // request to show the same page again that came in meanwhile is met by
    // this very load).
    std::uint64_t attempt_generation(const ShowPage& show, std::uint64_t current) const;

private:
    PageToShow page_;
    std::deque<SetAttribute> attributes_;
    std::deque<CaptureScreenshot> captures_;
    bool relaunched_ = false;
    Clock::time_point relaunched_at_{};
    bool load_anew_ = false;
};

}  // namespace ruzurizura
