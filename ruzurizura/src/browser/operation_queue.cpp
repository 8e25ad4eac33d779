/*
 * Hands out queued browser work one item at a time: a take call returns nothing when its kind has
 * no work and otherwise removes what it returns, except the page, which stays due until PageToShow
 * is told the outcome.
 */
#include "browser/operation_queue.hpp"

#include <utility>

namespace ruzurizura {

void OperationQueue::note_relaunch(Clock::time_point now) {
    relaunched_ = true;
    relaunched_at_ = now;
}

std::optional<OperationQueue::Clock::time_point> OperationQueue::take_relaunch() {
    if (!std::exchange(relaunched_, false)) return std::nullopt;
    return relaunched_at_;
}

std::optional<ShowPage> OperationQueue::take_due_page(Clock::time_point now) {
    if (!page_.due(now)) return std::nullopt;
    const bool reapply = page_.is_reapply();
    // The exchange runs before reapply is tested, so the next due page uses up load_anew_ even
    // when it is a plain navigation and anew stays false.
    return ShowPage{page_.url(), reapply, std::exchange(load_anew_, false) && reapply, page_.generation()};
}

std::optional<CaptureScreenshot> OperationQueue::take_capture() {
    if (captures_.empty()) return std::nullopt;
    CaptureScreenshot request = std::move(captures_.front());
    captures_.pop_front();
    return request;
}

std::optional<SetAttribute> OperationQueue::take_attribute() {
    if (attributes_.empty()) return std::nullopt;
    SetAttribute request = std::move(attributes_.front());
    attributes_.pop_front();
    return request;
}

std::uint64_t OperationQueue::attempt_generation(const ShowPage& show, std::uint64_t current) const {
    return page_.url() == show.url ? page_.generation() : current;
}

}  // namespace ruzurizura
