/*
 * Holds the state the browser's two tasks share, behind one mutex; copies of the handle point to
 * the same state. An end request is a flag plus a wake: request_end raises the flag, and
 * end_requested sleeps until it finds the flag up, then lowers it.
 */
#include "browser/browser_link.hpp"

#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

namespace ruzurizura {

namespace detail {
struct BrowserLinkState {
    mutable std::mutex mutex;
    std::string launch_page;
    std::optional<pid_t> browser;
    bool end_requested = false;
    // The supervisor's wait while it lasts. A waker is bound to the
    // runtime: none may stay here once its wait is over.
    std::shared_ptr<kiosk_runtime::Waker> waiter;
};
}  // namespace detail

BrowserLink::BrowserLink() : state_(std::make_shared<detail::BrowserLinkState>()) {}

void BrowserLink::set_launch_page(std::string url) {
    std::lock_guard lock(state_->mutex);
    state_->launch_page = std::move(url);
}

std::string BrowserLink::launch_page() const {
    std::lock_guard lock(state_->mutex);
    return state_->launch_page;
}

void BrowserLink::set_browser(std::optional<pid_t> compositor) {
    std::lock_guard lock(state_->mutex);
    state_->browser = compositor;
}

std::optional<pid_t> BrowserLink::browser() const {
    std::lock_guard lock(state_->mutex);
    return state_->browser;
}

void BrowserLink::request_end() {
    std::shared_ptr<kiosk_runtime::Waker> to_wake;
    {
        std::lock_guard lock(state_->mutex);
        state_->end_requested = true;
        // Copied under the lock and woken after its release; the shared pointer keeps the waker
        // alive if the wait ends in between.
        to_wake = state_->waiter;
    }
    if (to_wake) to_wake->wake();
}

void BrowserLink::clear_end_request() {
    std::lock_guard lock(state_->mutex);
    state_->end_requested = false;
}

Awaitable<void> BrowserLink::end_requested() {
    // Also when the wait loses a race and its frame goes.
    struct Forget {
        detail::BrowserLinkState& state;
        ~Forget() {
            std::lock_guard lock(state.mutex);
            state.waiter.reset();
        }
    } forget{*state_};
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<kiosk_runtime::Waker> waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->end_requested) {
                state_->end_requested = false;
                // The lock is released before `forget` is destroyed, whose destructor takes the
                // same mutex.
                co_return;
            }
            // Made and stored under the lock that covered the test: a later request finds this
            // waker, an earlier one was seen above.
            waiter = std::make_shared<kiosk_runtime::Waker>(ex);
            state_->waiter = waiter;
        }
        // A wake alone proves nothing: clear_end_request may have lowered the flag since, so the
        // loop tests it again.
        co_await waiter->wait();
    }
}

}  // namespace ruzurizura
