// test-labels: peer
// test-lock: pcscd
// The NFC reader task against a real pcscd with virtual contactless readers
// (vsmartcard's vpcd driver) and virtual cards written here.
#include "pcsc_task.hpp"

#include <gtest/gtest.h>

#include <future>

#include "log_capture.hpp"
#include "pcscd_peer.hpp"
#include "wait_until.hpp"

namespace kiosk_input {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto PATIENCE = 15s;
// pcscd looks at a reader without card-event interrupts every 400 ms; this
// is long enough for it to have noticed anything a card did. (Asking pcscd
// whether the reader is empty does not do: right after the run's reset of
// a card that is being taken away it may already say so, before its own
// poll has seen the card go, and a card put on then is never noticed.)
constexpr auto SETTLE = 1500ms;

const std::string NOT_RUNNING = "The Smart card resource manager is not running";
const std::string BAD_STATUS_LINE = "unable to decode card id: GET UID failed: SW=6A81";

class PcscPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kiosk_test::private_pcscd_dir(); }

    void SetUp() override {
        // Fails here when pcscd or vpcd is missing.
        kiosk_test::find_pcscd();
        kiosk_test::find_vpcd_driver();
        port_ = kiosk_test::free_port_pair();
    }

    void TearDown() override {
        // A run waits inside pcscd for ever; stopping pcscd ends it.
        if (pcscd_) pcscd_->stop();
        if (run_.valid()) {
            ASSERT_EQ(run_.wait_for(PATIENCE), std::future_status::ready);
        }
    }

    void start_pcscd(const std::string& reader_name) {
        pcscd_ = std::make_unique<kiosk_test::Pcscd>(std::vector<kiosk_test::Pcscd::Reader>{{reader_name, port_}});
    }

    void start_run() {
        run_ = std::async(std::launch::async, [sender = sender_]() mutable { return pcsc_run(std::move(sender)); });
    }

    // The run's result once it has ended by itself.
    std::string run_error() {
        if (run_.wait_for(PATIENCE) != std::future_status::ready) return "<still running>";
        auto status = run_.get();
        return status.ok() ? "<success>" : status.error().text();
    }

    std::optional<InputEvent> next_event(std::chrono::milliseconds within = PATIENCE) {
        std::optional<InputEvent> event;
        (void)kiosk_test::wait_until([&] { return (event = receiver_.try_recv()).has_value(); }, within, 10ms);
        return event;
    }

    std::size_t count(spdlog::level::level_enum level, const std::string& message) {
        auto messages = capture_->messages(level, "kiosk_input::pcsc_task");
        return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
    }

    kiosk_test::LogCapture capture_{"debug"};
    std::uint16_t port_ = 0;
    std::unique_ptr<kiosk_test::Pcscd> pcscd_;
    InputSender sender_{nullptr};
    InputReceiver receiver_{nullptr};
    std::future<Status> run_;

    void make_channel_pair() {
        auto [tx, rx] = kiosk_runtime::make_channel<InputEvent>(INPUT_CHANNEL_CAPACITY);
        sender_ = std::move(tx);
        receiver_ = std::move(rx);
    }
};

TEST_F(PcscPeerTest, ReadsSevenAndFourByteUidsOnePresentationEach) {
    struct Card {
        Bytes answer;
        std::string uid;
    };
    const Card cards[] = {
        {{0x04, 0xA2, 0x24, 0x1A, 0x6F, 0x2C, 0x80, 0x90, 0x00}, "04A2241A6F2C80"},
        {{0xDE, 0xAD, 0xBE, 0xEF, 0x90, 0x00}, "DEADBEEF"},
    };
    start_pcscd("Virtual Contactless Reader");
    make_channel_pair();
    start_run();

    for (const auto& c : cards) {
        {
            kiosk_test::VirtualCard card(port_, kiosk_test::VirtualCard::answering(c.answer));
            auto event = next_event();
            ASSERT_TRUE(event.has_value()) << c.uid;
            EXPECT_EQ(*event, InputEvent(NfcCard{c.uid}));
            ASSERT_EQ(card.apdus().size(), 1u);
            EXPECT_EQ(card.apdus()[0], Bytes(GET_UID_APDU.begin(), GET_UID_APDU.end()));
        }
        std::this_thread::sleep_for(SETTLE);  // the reader is seen empty
    }
    EXPECT_EQ(count(spdlog::level::debug, R"(working with NFC reader "Virtual Contactless Reader 00 00")"), 1u);
    EXPECT_TRUE(capture_->messages(spdlog::level::info, "kiosk_input::pcsc_task").empty());
}

TEST_F(PcscPeerTest, CardLeftOnTheReaderGivesOneEventAndAnotherWhenPresentedAgain) {
    const Bytes answer{0xDE, 0xAD, 0xBE, 0xEF, 0x90, 0x00};
    start_pcscd("Virtual NFC Reader");
    make_channel_pair();
    start_run();
    {
        kiosk_test::VirtualCard card(port_, kiosk_test::VirtualCard::answering(answer));
        ASSERT_TRUE(next_event().has_value());
        EXPECT_FALSE(next_event(SETTLE).has_value());
        EXPECT_EQ(card.apdus().size(), 1u);
    }
    std::this_thread::sleep_for(SETTLE);  // the reader is seen empty
    kiosk_test::VirtualCard again(port_, kiosk_test::VirtualCard::answering(answer));
    auto event = next_event();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(*event, InputEvent(NfcCard{"DEADBEEF"}));
    EXPECT_FALSE(next_event(SETTLE).has_value());
    EXPECT_EQ(again.apdus().size(), 1u);
}

TEST_F(PcscPeerTest, CardThatKeepsFailingIsRetriedCalmlyAndLoggedOncePerPresentation) {
    start_pcscd("Virtual Contactless Reader");
    make_channel_pair();
    start_run();
    for (std::size_t presentation = 1; presentation <= 2; ++presentation) {
        if (presentation > 1) std::this_thread::sleep_for(SETTLE);  // the reader is seen empty
        kiosk_test::VirtualCard card(port_, kiosk_test::VirtualCard::answering({0x6A, 0x81}));
        // Tried again while it stays, but not in a busy loop: a loop without
        // a pause asks such a card dozens of times in these seconds.
        EXPECT_TRUE(kiosk_test::wait_until([&] { return card.apdus().size() >= 3; }, PATIENCE));
        std::this_thread::sleep_for(SETTLE);
        EXPECT_LE(card.apdus().size(), 8u);
        // The same failure is one line per presentation.
        EXPECT_EQ(count(spdlog::level::info, BAD_STATUS_LINE), presentation);
        EXPECT_FALSE(receiver_.try_recv().has_value());
    }
    // Once it is gone the run goes on and reads the next card.
    std::this_thread::sleep_for(SETTLE);
    kiosk_test::VirtualCard good(port_, kiosk_test::VirtualCard::answering({0x01, 0x02, 0x03, 0x04, 0x90, 0x00}));
    std::optional<InputEvent> event = next_event();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(*event, InputEvent(NfcCard{"01020304"}));
}

TEST_F(PcscPeerTest, ReaderThatIsNotContactlessIsNotUsed) {
    start_pcscd("Generic Smart Card Reader");
    make_channel_pair();
    start_run();
    EXPECT_EQ(run_error(), "found PC/SC readers, but none looked like an NFC/contactless reader");
}

TEST_F(PcscPeerTest, NoReaderAttached) {
    pcscd_ = std::make_unique<kiosk_test::Pcscd>(std::vector<kiosk_test::Pcscd::Reader>{});
    make_channel_pair();
    start_run();
    EXPECT_EQ(run_error(), "no PC/SC readers found");
}

TEST_F(PcscPeerTest, ClosedChannelEndsTheRunAtTheFirstCard) {
    start_pcscd("Virtual Contactless Reader");
    make_channel_pair();
    start_run();
    { auto gone = std::move(receiver_); }
    kiosk_test::VirtualCard card(port_, kiosk_test::VirtualCard::answering({0xDE, 0xAD, 0xBE, 0xEF, 0x90, 0x00}));
    EXPECT_EQ(run_error(), "channel closed");
}

TEST_F(PcscPeerTest, PcscdNotRunningAndThenStarted) {
    pcscd_ = std::make_unique<kiosk_test::Pcscd>(
        std::vector<kiosk_test::Pcscd::Reader>{{"Virtual Contactless Reader", port_}}, false);
    make_channel_pair();
    start_run();
    EXPECT_EQ(run_error(), NOT_RUNNING);

    // Through the task: the supervisor reports the failure once, keeps
    // trying every second and picks the reader up once pcscd is there.
    kiosk_runtime::Runtime runtime(2, 4);
    auto task = spawn_pcsc_task(sender_);
    (void)kiosk_test::wait_until([&] { return count(spdlog::level::warn, "NFC task failed: " + NOT_RUNNING) > 0; },
                                 PATIENCE);
    ASSERT_EQ(count(spdlog::level::warn, "NFC task failed: " + NOT_RUNNING), 1u);
    std::this_thread::sleep_for(SETTLE);
    EXPECT_EQ(count(spdlog::level::warn, "NFC task failed: " + NOT_RUNNING), 1u);

    pcscd_->start();
    kiosk_test::VirtualCard card(port_, kiosk_test::VirtualCard::answering({0xDE, 0xAD, 0xBE, 0xEF, 0x90, 0x00}));
    auto event = next_event();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(*event, InputEvent(NfcCard{"DEADBEEF"}));
    EXPECT_EQ(count(spdlog::level::debug, R"(working with NFC reader "Virtual Contactless Reader 00 00")"), 1u);

    task.abort();
    runtime.block_on([](JoinHandle<void> h) -> Awaitable<void> { co_await h.join(); }(std::move(task)));
    pcscd_->stop();  // ends the run still waiting inside pcscd, so the pool can be joined
}

}  // namespace
}  // namespace kiosk_input
