// test-labels: unit;threads
// The input-task supervisor: what it logs for each way a device run ends,
// the pause between runs, and the back-pressure of the input channel.
#include "kiosk_input.hpp"
#include "pcsc_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "log_capture.hpp"
#include "wait_until.hpp"

namespace kiosk_input {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto SHORT_PAUSE = 50ms;
constexpr auto PATIENCE = 10s;

// How one scripted device run ends.
struct Step {
    enum Kind { Fail, Succeed, Panic } kind;
    std::string text;  // error text or panic message
};

// Plays a script of device-run endings, one per run, and records when each
// run started and ended. The run after the script blocks until released,
// so the supervisor has reported every scripted ending by then.
class ScriptedRuns {
public:
    explicit ScriptedRuns(std::vector<Step> script) : script_(std::move(script)) {}

    DeviceRun run() {
        return [this](InputSender) -> Status {
            std::unique_lock lock(mutex_);
            auto index = starts_.size();
            starts_.push_back(Clock::now());
            changed_.notify_all();
            if (index >= script_.size()) {
                changed_.wait(lock, [&] { return released_; });
                return Error("released");
            }
            ends_.push_back(Clock::now());
            const auto& step = script_[index];
            switch (step.kind) {
                case Step::Fail: return Error(step.text);
                case Step::Succeed: return {};
                case Step::Panic: throw std::runtime_error(step.text);
            }
            return {};
        };
    }

    // Waits until the run after the script has started.
    bool wait_for_script_end() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, PATIENCE, [&] { return starts_.size() > script_.size(); });
    }

    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // Time from the end of each scripted run to the start of the next one.
    std::vector<Clock::duration> gaps() {
        std::lock_guard lock(mutex_);
        std::vector<Clock::duration> out;
        for (std::size_t i = 0; i < ends_.size() && i + 1 < starts_.size(); ++i)
            out.push_back(starts_[i + 1] - ends_[i]);
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Step> script_;
    std::vector<Clock::time_point> starts_, ends_;
    bool released_ = false;
};

struct SupervisorCase {
    const char* name;
    std::vector<Step> script;
    // Expected lines of the NFC reader task, "LEVEL message"; a message
    // ending in "..." is matched as a pattern (task ids vary).
    std::vector<std::string> lines;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SupervisorCase& c, std::ostream* os) { *os << c.name; }

class SupervisorTest : public ::testing::TestWithParam<SupervisorCase> {};

std::string level_prefix(spdlog::level::level_enum level) {
    return level == spdlog::level::warn ? "WARN " : level == spdlog::level::err ? "ERROR " : "OTHER ";
}

TEST_P(SupervisorTest, LogsEachEndingAsTheNfcTaskAndPausesBetweenRuns) {
    const auto& param = GetParam();
    kiosk_test::LogCapture capture("debug");
    ScriptedRuns runs(param.script);
    kiosk_runtime::Runtime runtime(2, 4);  // joins the blocking pool before `runs` goes
    auto [sender, receiver] = kiosk_runtime::make_channel<InputEvent>(INPUT_CHANNEL_CAPACITY);

    auto task = spawn_pcsc_task(std::move(sender), {runs.run(), SHORT_PAUSE});
    ASSERT_TRUE(runs.wait_for_script_end());
    // End the supervisor before the last run returns, so that nothing is
    // reported for that one.
    task.abort();
    runtime.block_on([](JoinHandle<void> h) -> Awaitable<void> { co_await h.join(); }(std::move(task)));
    runs.release();

    std::vector<std::string> got;
    for (const auto& line : capture->lines()) {
        if (line.module != "kiosk_input::pcsc_task") continue;
        got.push_back(level_prefix(line.level) + line.message);
        // The lines carry the NFC task's own source file.
        EXPECT_NE(line.line.find("kiosk-input/src/pcsc_task.cpp"), std::string::npos) << line.line;
    }
    ASSERT_EQ(got.size(), param.lines.size()) << testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto& want = param.lines[i];
        if (want.ends_with("...")) {
            std::regex pattern(want.substr(0, want.size() - 3));
            EXPECT_TRUE(std::regex_match(got[i], pattern)) << got[i] << " !~ " << want;
        } else {
            EXPECT_EQ(got[i], want);
        }
    }
    for (auto gap : runs.gaps()) EXPECT_GE(gap, SHORT_PAUSE);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SupervisorTest,
    ::testing::Values(
        SupervisorCase{"RepeatedTextOnce",
                       {{Step::Fail, "A"}, {Step::Fail, "A"}, {Step::Fail, "B"}, {Step::Fail, "A"}},
                       {"WARN NFC task failed: A", "WARN NFC task failed: B", "WARN NFC task failed: A"}},
        SupervisorCase{"SameTextThreeTimes",
                       {{Step::Fail, "reader gone"}, {Step::Fail, "reader gone"}, {Step::Fail, "reader gone"}},
                       {"WARN NFC task failed: reader gone"}},
        SupervisorCase{"SuccessForgetsTheText",
                       {{Step::Fail, "A"}, {Step::Succeed, ""}, {Step::Fail, "A"}, {Step::Fail, "A"}},
                       {"WARN NFC task failed: A", "WARN NFC task exited without an error",
                        "WARN NFC task failed: A"}},
        SupervisorCase{"PanicKeepsTheText",
                       {{Step::Fail, "A"}, {Step::Panic, "boom"}, {Step::Fail, "A"}},
                       {"WARN NFC task failed: A",
                        R"(ERROR NFC blocking task panicked or was cancelled: task \d+ panicked with message "boom"...)"}},
        SupervisorCase{"PanicEveryTime",
                       {{Step::Panic, "say \"no\"\n"}, {Step::Panic, "say \"no\"\n"}},
                       {R"(ERROR NFC blocking task panicked or was cancelled: task \d+ panicked with message "say \\"no\\"\\n"...)",
                        R"(ERROR NFC blocking task panicked or was cancelled: task \d+ panicked with message "say \\"no\\"\\n"...)"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SupervisorRuns, GiveEachRunItsOwnSenderAndKeepOneForTheNext) {
    std::atomic<int> runs = 0;
    kiosk_runtime::Runtime runtime(2, 4);
    auto [sender, receiver] = kiosk_runtime::make_channel<InputEvent>(INPUT_CHANNEL_CAPACITY);
    DeviceRun run = [&](InputSender own) -> Status {
        if (!own.blocking_send(StreamDeckKey{static_cast<std::uint8_t>(runs.fetch_add(1))})) return Error("channel closed");
        return Error("done");
    };
    auto task = spawn_pcsc_task(std::move(sender), {run, 1ms});
    auto keys = runtime.block_on([](Receiver<InputEvent>& rx) -> Awaitable<std::vector<int>> {
        std::vector<int> keys;
        while (keys.size() < 3) {
            auto event = co_await rx.recv();
            if (!event) break;
            keys.push_back(std::get<StreamDeckKey>(*event).key);
        }
        co_return keys;
    }(receiver));
    EXPECT_EQ(keys, (std::vector<int>{0, 1, 2}));
    task.abort();
    runtime.block_on([](JoinHandle<void> h) -> Awaitable<void> { co_await h.join(); }(std::move(task)));
}

TEST(InputChannel, DeviceRunBlocksWhileSixteenEventsWait) {
    std::atomic<int> sent = 0;
    std::atomic<int> reads = 0;  // device reads: each comes after the previous send returned
    std::mutex mutex;
    std::condition_variable progress;
    kiosk_runtime::Runtime runtime(2, 4);
    auto [sender, receiver] = kiosk_runtime::make_channel<InputEvent>(INPUT_CHANNEL_CAPACITY);
    DeviceRun run = [&](InputSender own) -> Status {
        for (int key = 0;; ++key) {
            reads.fetch_add(1);
            if (!own.blocking_send(StreamDeckKey{static_cast<std::uint8_t>(key)})) return Error("channel closed");
            sent.fetch_add(1);
            std::lock_guard lock(mutex);
            progress.notify_all();
        }
    };
    auto task = spawn_pcsc_task(std::move(sender), {run, SHORT_PAUSE});
    auto wait_for_sent = [&](int n) {
        std::unique_lock lock(mutex);
        return progress.wait_for(lock, PATIENCE, [&] { return sent.load() >= n; });
    };
    const auto held = [&r = receiver] { return kiosk_test::wait_until([&r] { return r.waiting_senders() == 1; }); };

    ASSERT_TRUE(wait_for_sent(16));
    ASSERT_TRUE(held());
    EXPECT_EQ(sent.load(), 16);
    EXPECT_EQ(reads.load(), 17);  // the 17th event is read and held in the send
    EXPECT_EQ(receiver.queued(), 16u);

    auto first = receiver.try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::get<StreamDeckKey>(*first).key, 0);
    ASSERT_TRUE(wait_for_sent(17));
    ASSERT_TRUE(held());
    EXPECT_EQ(sent.load(), 17);
    EXPECT_EQ(reads.load(), 18);

    // Dropping the consumer ends the blocked send with "channel closed".
    kiosk_test::LogCapture capture("debug");
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(kiosk_test::wait_until(
        [&] { return capture->contains(spdlog::level::warn, "NFC task failed: channel closed"); }));
    task.abort();
    runtime.block_on([](JoinHandle<void> h) -> Awaitable<void> { co_await h.join(); }(std::move(task)));
}

}  // namespace
}  // namespace kiosk_input
