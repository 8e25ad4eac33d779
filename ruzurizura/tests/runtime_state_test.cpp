// The runtime status cell: reported browser state, concurrent writers, and
// updates after the reader has gone.
#include <gtest/gtest.h>

#include <thread>

#include "log_capture.hpp"
#include "runtime_state.hpp"

namespace {

using ruzurizura::make_runtime_status_channel;
using ruzurizura::RuntimeStatus;

TEST(RuntimeStateTest, StartsPendingAndReportsRunning) {
    auto [state, reader] = make_runtime_status_channel();
    const auto s = reader.latest();
    EXPECT_EQ(s, (RuntimeStatus{"", std::nullopt, true, false}));
    EXPECT_TRUE(s.reported_running());
}

TEST(RuntimeStateTest, LaunchSequenceDrivesTheReportedState) {
    auto [state, reader] = make_runtime_status_channel();
    struct Step {
        std::function<void()> apply;
        bool launch_pending, firefox_running, reported;
    } steps[] = {
        {[&] { state.mark_launch_failed(true); }, false, true, true},
        {[&] { state.mark_launch_failed(false); }, false, false, false},
        {[&] { state.mark_firefox_started(); }, false, true, true},
        {[&] { state.mark_firefox_exited(); }, false, false, false},
    };
    for (auto& step : steps) {
        step.apply();
        const auto s = reader.latest();
        EXPECT_EQ(s.launch_pending, step.launch_pending);
        EXPECT_EQ(s.firefox_running, step.firefox_running);
        EXPECT_EQ(s.reported_running(), step.reported);
    }
    // An exit before any launch finished keeps the launch pending.
    auto [fresh, fresh_reader] = make_runtime_status_channel();
    fresh.mark_firefox_exited();
    EXPECT_TRUE(fresh_reader.latest().launch_pending);
}

TEST(RuntimeStateTest, ConcurrentWritersLoseNothing) {
    auto [state, reader] = make_runtime_status_channel();
    auto other = state;
    constexpr int ROUNDS = 20000;
    std::thread supervisor([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            if (i % 2) other.mark_firefox_exited();
            else other.mark_firefox_started();
        }
        other.mark_firefox_started();
    });
    std::thread control([&] {
        for (int i = 0; i <= ROUNDS; ++i) state.set_current_display_url("http://page/" + std::to_string(i));
    });
    supervisor.join();
    control.join();
    const auto s = reader.latest();
    EXPECT_EQ(s.current_display_url, "http://page/" + std::to_string(ROUNDS));
    EXPECT_TRUE(s.firefox_running);
    EXPECT_FALSE(s.launch_pending);
    EXPECT_EQ(reader.version(), 2u * ROUNDS + 2u);
}

TEST(RuntimeStateTest, UpdatesAfterTheReaderIsGoneOnlyWarn) {
    kiosk_test::LogCapture cap("info");
    auto [state, reader] = make_runtime_status_channel();
    state.set_current_display_url("http://a");
    { auto gone = std::move(reader); }
    state.mark_firefox_exited();
    state.set_current_display_url("http://b");
    EXPECT_EQ(cap->messages(spdlog::level::warn),
              (std::vector<std::string>{"failed to send runtime status update: channel closed",
                                        "failed to send runtime status update: channel closed"}));
    EXPECT_EQ(state.snapshot(), (RuntimeStatus{"http://a", std::nullopt, true, false}));
}

}  // namespace
