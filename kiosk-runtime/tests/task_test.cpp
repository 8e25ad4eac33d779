// test-labels: unit;threads
// Tasks on the runtime: join handles yield values, panics and
// cancellations.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "channel.hpp"
#include "error.hpp"
#include "task.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using kiosk_runtime::Awaitable;
using kiosk_runtime::Error;
using kiosk_runtime::make_channel;
using kiosk_runtime::Runtime;

class RuntimeTest : public ::testing::Test {
protected:
    Runtime rt{2, 4};
};

TEST_F(RuntimeTest, JoinHandlesReportValuesPanicsAndCancellation) {
    auto value = kiosk_runtime::spawn([]() -> Awaitable<int> { co_return 7; }(), rt.executor());
    auto panic = kiosk_runtime::spawn([]() -> Awaitable<int> {
        throw std::runtime_error("boom \"quoted\"\n");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself, before spawn had a task to report it.
        co_return 0;
    }(), rt.executor());
    auto sleeper = kiosk_runtime::spawn([]() -> Awaitable<void> { co_await kiosk_runtime::sleep_for(1h); }(), rt.executor());
    // An int is no std::exception and carries no text, so the description checked at the end is
    // just "panicked", without a message.
    auto blocking = kiosk_runtime::spawn_blocking([]() -> int { throw 42; }, rt.blocking_pool());
    // Without the abort, joining this task would take the full hour.
    sleeper.abort();

    auto v = rt.block_on(value.join());
    ASSERT_TRUE(v.joined());
    EXPECT_EQ(v.value(), 7);

    const auto panic_id = panic.id();
    auto p = rt.block_on(panic.join());
    ASSERT_FALSE(p.joined());
    // The message appears quoted and escaped, so its own quotes and its newline turn into
    // backslash forms and the description stays on one line.
    EXPECT_EQ(p.join_error().description(),
              "task " + std::to_string(panic_id) + " panicked with message \"boom \\\"quoted\\\"\\n\"");

    const auto sleeper_id = sleeper.id();
    auto c = rt.block_on(sleeper.join());
    ASSERT_FALSE(c.joined());
    EXPECT_EQ(c.join_error().description(), "task " + std::to_string(sleeper_id) + " was cancelled");

    const auto blocking_id = blocking.id();
    auto b = rt.block_on(blocking.join());
    ASSERT_FALSE(b.joined());
    EXPECT_EQ(b.join_error().description(), "task " + std::to_string(blocking_id) + " panicked");
}

TEST(BlockingPoolTest, StartsThreadsOnDemandUpToItsMaximumAndEndsIdleOnes) {
    kiosk_runtime::BlockingPool pool(3, 20ms);
    EXPECT_EQ(pool.thread_count(), 0u);

    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    int running = 0, done = 0;
    auto job = [&] {
        std::unique_lock lock(mutex);
        ++running;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        ++done;
        changed.notify_all();
    };
    for (int i = 0; i < 4; ++i) pool.post(job);
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return running == 3; });
    }
    // The fourth job waits for a free thread rather than starting a fourth.
    EXPECT_EQ(pool.thread_count(), 3u);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done == 4; });
    }
    ASSERT_TRUE(kiosk_test::wait_until([&] { return pool.thread_count() == 0; }));

    // A pool whose threads all ended starts a new one for the next job.
    std::promise<std::thread::id> ran;
    pool.post([&] { ran.set_value(std::this_thread::get_id()); });
    EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
}

}  // namespace
