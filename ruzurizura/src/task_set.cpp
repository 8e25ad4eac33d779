#include "task_set.hpp"

#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "channel.hpp"

namespace ruzurizura {

DaemonEnd end_after_task(const std::string& name, bool ends_with_restart,
                         kiosk_runtime::JoinOutcome<Status> outcome) {
    // A placeholder, replaced in each branch that does not return.
    Error error("");
    // The join must be checked first, since the task's own status exists only if the join
    // succeeded.
    if (!outcome.joined()) {
        error = Error("task join error: " + outcome.join_error().description());
    } else if (!outcome.value().ok()) {
        error = std::move(outcome.value()).error();
    } else if (ends_with_restart) {
        return DaemonEnd{0, std::nullopt, std::nullopt};
    } else {
        error = Error(fmt::format("{} task exited unexpectedly", name));
    }
    // The report reads the error's text, so it is built before the error is moved into the result.
    std::string report = fmt::format("{} task ended, exiting vornkioskd: {}", name, error.text());
    return DaemonEnd{1, std::move(error), std::move(report)};
}

DaemonEnd end_after_signal(int) { return DaemonEnd{0, std::nullopt, std::nullopt}; }

namespace {

// Carries the member's position, from which the receiver finds its name and restart flag.
struct TaskEnded {
    std::size_t index;
    kiosk_runtime::JoinOutcome<Status> outcome;
};

// Reports the end of one member on `ends`. Joins its own copy of the handle,
// so the member's handle keeps working for the caller.
Awaitable<void> watch(kiosk_runtime::JoinHandle<Status> handle, std::size_t index,
                      kiosk_runtime::Sender<TaskEnded> ends) {
    auto outcome = co_await handle.join();
    TaskEnded ended{index, std::move(outcome)};
    (void)co_await ends.send(std::move(ended));
}

}  // namespace

Awaitable<DaemonEnd> wait_for_first_end(const std::vector<TaskMember>& members, Awaitable<int> stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Room for every member's end, so that no watcher ever waits.
    auto [sender, receiver] = kiosk_runtime::make_channel<TaskEnded>(members.size() + 1);
    {
        auto watchers_sender = std::move(sender);
        for (std::size_t i = 0; i < members.size(); ++i)
            kiosk_runtime::spawn(watch(members[i].handle, i, watchers_sender));
    }

    auto first = co_await (receiver.recv() || std::move(stop));
    if (first.index() == 1) co_return end_after_signal(std::get<1>(first));
    auto ended = std::move(std::get<0>(first));
    if (!ended) co_return DaemonEnd{1, Error("all tasks exited unexpectedly"), std::nullopt};
    const TaskMember& member = members[ended->index];
    co_return end_after_task(member.name, member.ends_with_restart, std::move(ended->outcome));
}

}  // namespace ruzurizura
