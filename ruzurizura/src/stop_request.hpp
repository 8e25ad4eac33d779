// The main routine's request that a task stop what it does and clean up
// (the daemon is ending): a one-shot signal the task races its work with.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "channel.hpp"
#include "runtime_names.hpp"

namespace ruzurizura {

using StopReceiver = std::optional<kiosk_runtime::OneshotReceiver>;

// Completes once the stop is requested; never without a receiver, or when
// its sender is dropped unfired.
inline Awaitable<void> until_stopped(StopReceiver& stop) {
    if (stop && co_await stop->wait()) co_return;
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(boost::asio::use_awaitable);
}

}  // namespace ruzurizura
