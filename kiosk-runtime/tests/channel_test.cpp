// test-labels: unit;threads
// Channels that close by dropping and never lose an item, and one-shot
// signals that tell a fired signal from a dropped one.
#include <gtest/gtest.h>

#include <chrono>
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

class ChannelTest : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so no two tests share a runtime.
    Runtime rt{2, 4};
};

TEST_F(ChannelTest, ReceiverSeesQueuedItemsBeforeClosure) {
    auto result = rt.block_on([]() -> Awaitable<std::vector<int>> {
        // Room for four lets both sends finish although nothing receives yet.
        auto [tx, rx] = make_channel<int>(4);
        co_await tx.send(1);
        auto tx2 = tx;
        // Sending through a copy means two senders hold the channel open, and both have to go
        // before it counts as closed.
        co_await tx2.send(2);
        { auto gone = std::move(tx); }
        { auto gone = std::move(tx2); }
        // recv still hands out 1 and 2 after the senders are gone, and only then yields an empty
        // value. If closure never came, this loop would hang rather than fail.
        std::vector<int> got;
        while (auto v = co_await rx.recv()) got.push_back(*v);
        co_return got;
    }());
    EXPECT_EQ(result, (std::vector<int>{1, 2}));
}

TEST_F(ChannelTest, SendFailsOnceTheReceiverIsGoneAndWakesBlockedSenders) {
    auto [tx, rx] = make_channel<int>(1);
    auto sent = rt.block_on([](kiosk_runtime::Sender<int> tx) -> Awaitable<bool> { co_return co_await tx.send(1); }(tx));
    EXPECT_TRUE(sent);
    // The channel is full: this send waits until the receiver goes away.
    auto blocked = kiosk_runtime::spawn([](kiosk_runtime::Sender<int> tx) -> Awaitable<bool> {
        co_return co_await tx.send(2);
    }(tx), rt.executor());
    ASSERT_TRUE(kiosk_test::wait_until([&r = rx] { return r.waiting_senders() == 1; }));
    EXPECT_FALSE(blocked.is_finished());
    { auto gone = std::move(rx); }
    auto outcome = rt.block_on(blocked.join());
    ASSERT_TRUE(outcome.joined());
    EXPECT_FALSE(outcome.value());
    EXPECT_FALSE(tx.blocking_send(3));
}

TEST_F(ChannelTest, ALostRaceLosesNoItem) {
    // A receiver racing a short timer many times must still get every item.
    auto got = rt.block_on([]() -> Awaitable<int> {
        auto [tx, rx] = make_channel<int>(16);
        // The sender moves into the thread, so it goes away when the thread ends and the loop
        // below can see the channel close.
        std::thread producer([tx = std::move(tx)]() mutable {
            for (int i = 0; i < 200; ++i) {
                tx.blocking_send(i);
                // The pause is longer than the 200us timer, so the timer gets to win some of the
                // races.
                if (i % 7 == 0) std::this_thread::sleep_for(1ms);
            }
        });
        int expected = 0;
        auto ex = co_await boost::asio::this_coro::executor;
        for (;;) {
            boost::asio::steady_timer timer(ex, 200us);
            // The race is on ready() and the item is taken by try_recv afterwards, so the side
            // that loses and is cancelled has no item in hand. Index 1 means that the timer won.
            auto which = co_await (rx.ready() || timer.async_wait(boost::asio::use_awaitable));
            if (which.index() == 1) continue;
            auto item = rx.try_recv();
            if (!item) {
                // An empty queue alone does not end the loop, as the producer may only be pausing.
                if (rx.is_closed()) break;
                continue;
            }
            // Comparing each item with the count checks order as well as number; a lost or
            // repeated item stops the count short of 200.
            if (*item != expected) break;
            ++expected;
        }
        // Needed before returning, since destroying a std::thread that is still joinable
        // terminates the program.
        producer.join();
        co_return expected;
    }());
    EXPECT_EQ(got, 200);
}

TEST_F(ChannelTest, BlockingSendWaitsForRoom) {
    auto [tx, rx] = make_channel<int>(2);
    ASSERT_TRUE(tx.blocking_send(1));
    ASSERT_TRUE(tx.blocking_send(2));
    std::atomic<bool> third_sent{false};
    std::thread device([&, tx = tx]() mutable {
        tx.blocking_send(3);
        third_sent = true;
    });
    EXPECT_TRUE(kiosk_test::wait_until([&r = rx] { return r.waiting_senders() == 1; }));
    EXPECT_FALSE(third_sent);
    EXPECT_EQ(rx.try_recv(), 1);
    device.join();
    EXPECT_TRUE(third_sent);
    EXPECT_EQ(rx.queued(), 2u);
}

TEST_F(ChannelTest, OneshotTellsFiredFromDropped) {
    auto fired = rt.block_on([]() -> Awaitable<bool> {
        auto [tx, rx] = kiosk_runtime::make_oneshot();
        // The signal fires before anyone waits, so it has to be kept for the later wait.
        EXPECT_TRUE(std::move(tx).send());
        co_return co_await rx.wait();
    }());
    EXPECT_TRUE(fired);
    auto dropped = rt.block_on([]() -> Awaitable<bool> {
        auto [tx, rx] = kiosk_runtime::make_oneshot();
        { auto gone = std::move(tx); }
        co_return co_await rx.wait();
    }());
    EXPECT_FALSE(dropped);
    auto [tx, rx] = kiosk_runtime::make_oneshot();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(std::move(tx).send());
}

TEST_F(ChannelTest, AnOverwrittenOneshotSideCountsAsDropped) {
    // The receiver of an overwritten sender learns it will never fire
    // instead of waiting for ever.
    auto overwritten_sender = rt.block_on([]() -> Awaitable<bool> {
        auto [tx, rx] = kiosk_runtime::make_oneshot();
        auto [other_tx, other_rx] = kiosk_runtime::make_oneshot();
        // The assignment drops the sender paired with rx. From here tx belongs to other_rx, and
        // nothing is left that could fire rx.
        tx = std::move(other_tx);
        co_return co_await rx.wait();
    }());
    EXPECT_FALSE(overwritten_sender);
    // A waiter already parked on the signal is woken too.
    auto parked = rt.block_on([]() -> Awaitable<bool> {
        auto [tx, rx] = kiosk_runtime::make_oneshot();
        auto ex = co_await boost::asio::this_coro::executor;
        auto waiter = kiosk_runtime::spawn(
            [](kiosk_runtime::OneshotReceiver rx) -> Awaitable<bool> { co_return co_await rx.wait(); }(std::move(rx)),
            ex);
        boost::asio::steady_timer pause(ex, 20ms);
        // Lets the waiter reach its wait first; otherwise this would repeat the case above, where
        // the sender is gone before the wait begins.
        co_await pause.async_wait(boost::asio::use_awaitable);
        auto [other_tx, other_rx] = kiosk_runtime::make_oneshot();
        tx = std::move(other_tx);
        auto outcome = co_await waiter.join();
        co_return outcome.joined() && !outcome.value();
    }());
    EXPECT_TRUE(parked);
    // The sender of an overwritten receiver fails to fire.
    auto [tx, rx] = kiosk_runtime::make_oneshot();
    auto [other_tx, other_rx] = kiosk_runtime::make_oneshot();
    // The receiver of the first pair is dropped here, while rx takes over the one that other_tx
    // fires.
    rx = std::move(other_rx);
    EXPECT_FALSE(std::move(tx).send());
    // The new pairing still works.
    EXPECT_TRUE(std::move(other_tx).send());
}

}  // namespace
