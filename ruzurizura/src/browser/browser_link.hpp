// What the browser control task and the Firefox supervisor share: the page a
// new browser should open with, which browser runs, and the control task's
// request to end a browser that has stopped answering. One handle, created by the main
// routine and copied into both tasks; neither side ever waits on the other.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "runtime_names.hpp"

namespace ruzurizura {

namespace detail {
struct BrowserLinkState;
}

class BrowserLink {
public:
    BrowserLink();

    // The page to show, as the control task knows it; empty while there is
    // none. Read by the supervisor at each launch.
    void set_launch_page(std::string url);
    std::string launch_page() const;

    // The compositor of the browser that runs now, set by the supervisor
    // while it runs; none before the first start and between two. The
    // control task talks only to a debugging port this browser holds.
    void set_browser(std::optional<pid_t> compositor);
    std::optional<pid_t> browser() const;

    // The control task: end the browser that runs now. Never waits; asking
    // again before the supervisor has acted changes nothing.
    void request_end();
    // The supervisor, once a new browser runs: requests meant for an earlier
    // browser are void.
    void clear_end_request();
    // The supervisor: completes (and takes the request) once an end has been
    // asked for.
    Awaitable<void> end_requested();

private:
    std::shared_ptr<detail::BrowserLinkState> state_;
};

}  // namespace ruzurizura
