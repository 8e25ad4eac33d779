// test-labels: unit;threads
#include "desk_task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>

#include "fake_hid.hpp"
#include "log_capture.hpp"
#include "wait_until.hpp"

namespace sd = kiosk_input::streamdeck;
using kiosk_input::InputEvent;
using kiosk_input::StreamDeckKey;
using kiosk_test::Bytes;
using kiosk_test::ReadFailure;
using kiosk_test::ReadTimeout;
using sd::Model;

namespace {

// An input report of `model` with `keys` down.
Bytes keys_down(Model model, std::initializer_list<int> keys) {
    // No index below is checked against this length, so `keys` must fit the model: Neo key 9, for
    // example, lands in r[13].
    Bytes r(sd::input_report_length(model), 0);
    r[0] = 0x01;
    for (int k : keys) {
        // Key states start at byte 1 for the Original and the Mini family and at byte 4 for the
        // rest, so Xl key 31 sets r[35]. The Original's keys also pass through wire_key: key 0
        // becomes 4 and sets r[5], key 14 becomes 10 and sets r[11]. In the last layout byte 1
        // stays 0, which on the Plus marks a key report; 2 and 3 there mean other inputs.
        if (model == Model::Original)
            r[1 + sd::wire_key(model, static_cast<std::uint8_t>(k))] = 1;
        else if (sd::family(model) == sd::Family::Mini)
            r[1 + k] = 1;
        else
            r[4 + k] = 1;
    }
    return r;
}

}  // namespace

// A whole run against the fake device; the run ends when the script of
// input reports runs out (the fake then reports an unplug).
class DeskRun : public ::testing::Test {
protected:
    kiosk_test::FakeHidBackend backend;
    // Both channel ends sit in optionals because the constructor body fills them, and so that a
    // test can drop the receiver alone to close the channel.
    std::optional<kiosk_input::InputReceiver> receiver;
    std::optional<kiosk_input::InputSender> sender;

    DeskRun() {
        auto [s, r] = kiosk_runtime::make_channel<InputEvent>(kiosk_input::INPUT_CHANNEL_CAPACITY);
        sender.emplace(std::move(s));
        receiver.emplace(std::move(r));
    }

    // Adds a device whose reads play `reads` in order. The returned state is where a test sets
    // failures before the run and finds the recorded writes, feature reports and unread steps
    // after it.
    kiosk_test::FakeDeviceState& attach(Model model, std::vector<kiosk_test::ReadStep> reads,
                                        std::string serial = "SERIAL1") {
        auto& d = backend.add(sd::VENDOR_ID, sd::product_id(model), std::move(serial));
        d.state->reads.assign(reads.begin(), reads.end());
        return *d.state;
    }

    // The fixture keeps its own sender, so the channel stays open between runs and several runs in
    // one test feed the same receiver.
    kiosk_runtime::Status run() { return kiosk_input::desk_run_with(backend, *sender); }

    // Drains what is waiting without blocking, so call it once the run has returned. Events taken
    // here are gone: a second call gives only newer ones. An event of another kind makes std::get
    // throw and fails the test.
    std::vector<int> events() {
        std::vector<int> keys;
        while (auto e = receiver->try_recv()) keys.push_back(std::get<StreamDeckKey>(*e).key);
        return keys;
    }
};

// An event needs a key that is down now and was up in the previous key report. Reports {5} then
// {5, 9} give 5 and 9, not 5 twice, and a timeout between two reports of a held key does not count
// as a release.
TEST_F(DeskRun, EventsOnlyWhenAKeyGoesDown) {
    struct Case {
        const char* what;
        Model model;
        std::vector<kiosk_test::ReadStep> reads;
        std::vector<int> expected;
    } cases[] = {
        {"press and release", Model::Xl, {keys_down(Model::Xl, {4}), keys_down(Model::Xl, {})}, {4}},
        {"held over many reports", Model::Xl,
         {keys_down(Model::Xl, {2}), ReadTimeout{}, keys_down(Model::Xl, {2}), keys_down(Model::Xl, {2})}, {2}},
        {"pressed twice", Model::Mk2, {keys_down(Model::Mk2, {0}), keys_down(Model::Mk2, {}), keys_down(Model::Mk2, {0})},
         {0, 0}},
        {"two keys at once, in ascending order", Model::Xl, {keys_down(Model::Xl, {3, 1})}, {1, 3}},
        {"one more while another is held", Model::Mk2, {keys_down(Model::Mk2, {5}), keys_down(Model::Mk2, {5, 9})},
         {5, 9}},
        {"the Original's mirrored columns", Model::Original, {keys_down(Model::Original, {0, 14})}, {0, 14}},
        {"last Xl key", Model::Xl, {keys_down(Model::Xl, {31})}, {31}},
        {"last Mini key", Model::Mini, {keys_down(Model::Mini, {5})}, {5}},
        {"Neo touch points are not keys", Model::Neo, {keys_down(Model::Neo, {8, 9})}, {}},
        {"Plus dials and touch strip are ignored", Model::Plus,
         {Bytes{1, 3, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, Bytes{1, 2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
          keys_down(Model::Plus, {6})},
         {6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A run works with the last listed device, so earlier cases' devices are removed to leave
        // just this one.
        backend.devices.clear();
        attach(c.model, c.reads);
        auto status = run();
        ASSERT_FALSE(status.ok());
        // The fake's unplug text shows that the run read the whole script and did not stop early
        // on some other error.
        EXPECT_EQ(status.error().text(), kiosk_test::FAKE_UNPLUG_TEXT);
        EXPECT_EQ(events(), c.expected);
    }
}

TEST_F(DeskRun, KeyHeldAtStartCountsOnTheFirstReport) {
    // Two runs, as after a reconnect: the key state starts afresh each time.
    for (int i = 0; i < 2; ++i) {
        backend.devices.clear();
        attach(Model::Xl, {keys_down(Model::Xl, {7}), keys_down(Model::Xl, {7})});
        (void)run();
        // One event per run: the repeated report adds none, and state carried over from the first
        // run would leave the second with no event at all.
        EXPECT_EQ(events(), std::vector<int>{7});
    }
}

TEST_F(DeskRun, LabelsEveryKeyThenSetsBrightness) {
    auto& dev = attach(Model::Mk2, {});
    // The level matters here: at debug the run would also ask for the serial number, and the last
    // check of this test would fail.
    kiosk_test::LogCapture cap("info");
    auto status = run();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), kiosk_test::FAKE_UNPLUG_TEXT);

    // 15 keys, each a complete JPEG, key 0 first.
    std::vector<int> keys;
    for (const auto& w : dev.writes) {
        ASSERT_EQ(w.size(), 1024u);
        ASSERT_EQ(w[0], 0x02);
        // One image may span several reports. Bytes 6 and 7 are both zero only in its first, so
        // each key is noted once, however many reports its image takes.
        if (w[6] == 0 && w[7] == 0) keys.push_back(w[2]);
    }
    std::vector<int> expected(15);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(keys, expected);

    ASSERT_EQ(dev.features_sent.size(), 1u);
    EXPECT_EQ(dev.features_sent[0], sd::brightness_report(Model::Mk2, 60));
    EXPECT_TRUE(dev.feature_requests.empty()) << "serial read without DEBUG";
}

TEST_F(DeskRun, TakesTheLastListedDevice) {
    auto& first = attach(Model::Mini, {}, "A");
    // This one has the Stream Deck vendor id but an unknown product id, so it must be passed over,
    // not taken for a deck.
    backend.add(0x0FD9, 0x1234, "NOT-A-DECK");
    auto& last = attach(Model::Xl, {keys_down(Model::Xl, {1})}, "B");
    (void)run();
    EXPECT_EQ(first.opened, 0);
    EXPECT_EQ(last.opened, 1);
    EXPECT_EQ(events(), std::vector<int>{1});
}

TEST_F(DeskRun, SerialIsReadAndLoggedOnlyWithDebug) {
    auto& dev = attach(Model::Xl, {});
    // The serial text starts at byte 2 of the answer, giving "CL31". The log line must show this
    // text and not "SERIAL1", the serial the device is listed under.
    dev.feature_answer = {0x06, 0x0C, 'C', 'L', '3', '1'};
    {
        kiosk_test::LogCapture cap("debug");
        (void)run();
        EXPECT_TRUE(cap->contains(spdlog::level::debug, "working with Stream Deck Xl CL31"));
        ASSERT_EQ(dev.feature_requests.size(), 1u);
        EXPECT_EQ(dev.feature_requests[0][0], 0x06);
    }
    {
        kiosk_test::LogCapture cap("info");
        (void)run();
        // Still 1, because requests add up on the same device state: the run at info level made
        // none.
        EXPECT_EQ(dev.feature_requests.size(), 1u);
        EXPECT_TRUE(cap->messages(spdlog::level::debug).empty());
    }
}

TEST_F(DeskRun, FailingSerialReadMattersOnlyWithDebug) {
    // The first run fails before it reads any report, so this key press is still in the script for
    // the second run.
    auto& dev = attach(Model::Xl, {keys_down(Model::Xl, {0})});
    dev.feature_failure = "hidapi error: feature report refused";
    {
        kiosk_test::LogCapture cap("debug");
        auto status = run();
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().text(), "hidapi error: feature report refused");
        EXPECT_TRUE(dev.writes.empty()) << "no image before the serial";
        EXPECT_TRUE(events().empty());
    }
    {
        kiosk_test::LogCapture cap("info");
        auto status = run();
        EXPECT_EQ(status.error().text(), kiosk_test::FAKE_UNPLUG_TEXT);
        EXPECT_FALSE(dev.writes.empty());
        EXPECT_EQ(events(), std::vector<int>{0});
    }
}

TEST_F(DeskRun, EndsWithTheFirstFailure) {
    struct Case {
        const char* what;
        std::function<void(kiosk_test::FakeHidBackend&)> setup;
        std::string error;
    } cases[] = {
        {"nothing attached", [](auto&) {}, "No Stream Deck found"},
        {"only devices without serial",
         [](auto& b) { b.add(sd::VENDOR_ID, sd::product_id(Model::Xl), std::nullopt); }, "No Stream Deck found"},
        {"device list unreadable", [](auto& b) { b.enumerate_failure = "hidapi error: udev gone"; },
         "hidapi error: udev gone"},
        {"unplugged while reading",
         [](auto& b) {
             auto& d = b.add(sd::VENDOR_ID, sd::product_id(Model::Mini), "M");
             // The first timeout must not end the run; the failure after it must, so the last step
             // is never reached.
             d.state->reads = {ReadTimeout{}, ReadFailure{"hidapi error: No such device"}, ReadTimeout{}};
         },
         "hidapi error: No such device"},
        {"image write fails",
         [](auto& b) {
             auto& d = b.add(sd::VENDOR_ID, sd::product_id(Model::Original), "O");
             d.state->write_failure = "hidapi error: broken pipe";
             // Three writes succeed and the fourth fails, so the run breaks off while the keys are
             // still being labelled.
             d.state->fail_write_after = 3;
         },
         "hidapi error: broken pipe"},
        {"Pedal has no key displays", [](auto& b) { b.add(sd::VENDOR_ID, sd::product_id(Model::Pedal), "P"); },
         std::string(sd::NO_SCREEN_TEXT)},
        {"Plus sends an unknown kind of report",
         [](auto& b) {
             auto& d = b.add(sd::VENDOR_ID, sd::product_id(Model::Plus), "P");
             d.state->reads = {Bytes{1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
         },
         std::string(sd::BAD_DATA_TEXT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Replacing the whole backend also clears enumerate_failure, which would otherwise fail
        // the cases that follow; clearing the device list alone would leave it set.
        backend = kiosk_test::FakeHidBackend{};
        c.setup(backend);
        auto status = run();
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().text(), c.error);
        EXPECT_TRUE(events().empty());
    }
}

TEST_F(DeskRun, ImagesStopAtTheFailedWrite) {
    auto& dev = attach(Model::Original, {});
    dev.write_failure = "hidapi error: broken pipe";
    dev.fail_write_after = 3;
    (void)run();
    EXPECT_EQ(dev.writes.size(), 3u);
    EXPECT_TRUE(dev.features_sent.empty()) << "no brightness after a failed flush";
}

// The Pedal's images are refused before any report is read, so even the scripted key press gives
// no event.
TEST_F(DeskRun, PedalIsOpenedButNeverWrittenTo) {
    auto& dev = attach(Model::Pedal, {keys_down(Model::Pedal, {0})});
    (void)run();
    EXPECT_EQ(dev.opened, 1);
    EXPECT_TRUE(dev.writes.empty());
    EXPECT_TRUE(dev.features_sent.empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(DeskRun, ClosedChannelEndsTheRun) {
    auto& dev = attach(Model::Xl, {ReadTimeout{}, keys_down(Model::Xl, {0}), keys_down(Model::Xl, {})});
    // Closing the channel is noticed only at a send: the timeout passes unnoticed, the press fails
    // to send, and the release stays unread as the one step left.
    receiver.reset();
    auto status = run();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), "channel closed");
    EXPECT_EQ(dev.reads.size(), 1u) << "the run ended at the send";
}

TEST_F(DeskRun, FullChannelHoldsTheReadsBack) {
    // 16 waiting events fill the channel; the 17th press waits for the
    // consumer, and the device is not read meanwhile.
    std::vector<kiosk_test::ReadStep> reads;
    // That makes 34 reports. The 17th press is the 33rd, so a run held in its send leaves exactly
    // one unread, the final release.
    for (int i = 0; i < 17; ++i) {
        reads.push_back(keys_down(Model::Xl, {i}));
        reads.push_back(keys_down(Model::Xl, {}));
    }
    auto& dev = attach(Model::Xl, reads);
    std::thread runner([&] { (void)run(); });
    // Wait until the run is stuck on the 17th send.
    EXPECT_TRUE(kiosk_test::wait_until([&] { return receiver->waiting_senders() == 1; }));
    {
        std::lock_guard lock(dev.mutex);
        EXPECT_EQ(dev.reads.size(), 1u);
    }
    // Taking one event frees a slot for the 17th, so the run can read the last release, meet the
    // unplug and end. This has to come before the join, which would otherwise wait forever.
    auto first = receiver->try_recv();
    runner.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<StreamDeckKey>(*first).key, 0);
    EXPECT_EQ(events().size(), 16u);
}

// Device runs that have ended, for a test to wait on.
struct RunCount {
    // Guards `ended`, which run threads raise while the test thread waits on it.
    std::mutex mutex;
    std::condition_variable changed;
    int ended = 0;

    void one_ended() {
        {
            std::lock_guard lock(mutex);
            ++ended;
        }
        changed.notify_all();
    }
    bool wait_for(int runs, std::chrono::seconds bound) {
        std::unique_lock lock(mutex);
        // Returns at once if enough runs have already ended, and false when `bound` passes first.
        // The comparison is >= because further runs may end before the waiter wakes.
        return changed.wait_for(lock, bound, [&] { return ended >= runs; });
    }
};

// The task itself, on this machine's real HID devices, where no Stream Deck
// is attached: every run fails alike, and the log says so once.
TEST(DeskTask, ReportsAMissingDeviceOnce) {
    kiosk_test::LogCapture cap("info");
    kiosk_runtime::Runtime runtime(2, 2);
    auto [sender, receiver] = kiosk_runtime::make_channel<InputEvent>(kiosk_input::INPUT_CHANNEL_CAPACITY);
    // The real run, counted: a run's failure is reported before the next
    // run starts, so once three have ended at least two reports were made.
    auto count = std::make_shared<RunCount>();
    // The lambda holds its own share of `count`. A run may still be going when the test body ends,
    // and `runtime`, declared earlier, is destroyed after the local `count`.
    kiosk_input::InputTaskSettings settings{
        .run = [count](kiosk_input::InputSender run_sender) {
            auto status = kiosk_input::desk_run(std::move(run_sender));
            count->one_ended();
            return status;
        },
        .pause = std::chrono::milliseconds(50)};
    auto task = kiosk_input::spawn_desk_task(std::move(sender), std::move(settings));
    const bool three_runs = count->wait_for(3, std::chrono::seconds(60));
    // Aborted before the assertion, so the task is stopped even when too few runs ended.
    task.abort();
    ASSERT_TRUE(three_runs) << "fewer than three runs ended within 60 s";
    // Comparing the whole list proves the repeats were suppressed: at least two runs were reported
    // as failed with the same text, yet a single line is logged.
    EXPECT_EQ(cap->messages(spdlog::level::warn, "kiosk_input::desk_task"),
              std::vector<std::string>{"StreamDeck task failed: No Stream Deck found"});
    EXPECT_TRUE(cap->messages(spdlog::level::err).empty());
    EXPECT_FALSE(receiver.try_recv());
}
