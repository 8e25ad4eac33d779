// Tasks on the runtime: join handles yield values, panics and
// cancellations.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "channel.hpp"
#include "error.hpp"
#include "task.hpp"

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
        co_return 0;
    }(), rt.executor());
    auto sleeper = kiosk_runtime::spawn([]() -> Awaitable<void> { co_await kiosk_runtime::sleep_for(1h); }(), rt.executor());
    auto blocking = kiosk_runtime::spawn_blocking([]() -> int { throw 42; }, rt.blocking_executor());
    sleeper.abort();

    auto v = rt.block_on(value.join());
    ASSERT_TRUE(v.joined());
    EXPECT_EQ(v.value(), 7);

    const auto panic_id = panic.id();
    auto p = rt.block_on(panic.join());
    ASSERT_FALSE(p.joined());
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

}  // namespace
