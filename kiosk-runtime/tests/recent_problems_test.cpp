// The ring of recent WARN and ERROR lines behind the health report.
#include <gtest/gtest.h>

#include <memory>

#include "log.hpp"
#include "recent_problems.hpp"

namespace {

using kiosk_runtime::log::RecentProblems;

// The message only views `text`, which callers often pass as a temporary. That is enough for the
// call itself, but the sink must store its own copy for lines() to return later.
void log_to(RecentProblems& sink, spdlog::level::level_enum level, std::string_view text) {
    spdlog::details::log_msg msg(spdlog::source_loc{"a/b.cpp", 7, "f"}, "m", level, text);
    sink.log(msg);
}

TEST(RecentProblemsTest, KeepsTheLastWarningsAndErrorsOnly) {
    RecentProblems sink(3, 512);
    // Lines below WARN must not take one of the three places.
    log_to(sink, spdlog::level::info, "an info line");
    log_to(sink, spdlog::level::debug, "a debug line");
    // Odd numbers are warnings and even ones errors. Of the five, problems 1 and 2 are pushed out,
    // and 3, 4 and 5 stay, oldest first.
    for (int i = 1; i <= 5; ++i) log_to(sink, i % 2 ? spdlog::level::warn : spdlog::level::err, "problem " + std::to_string(i));
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with(" WARN a/b.cpp:7: problem 3")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("ERROR a/b.cpp:7: problem 4")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with(" WARN a/b.cpp:7: problem 5")) << lines[2];
}

// Each line is escaped as the log line is and cut at a character's start.
TEST(RecentProblemsTest, LinesAreEscapedAndCutAtACharacter) {
    RecentProblems sink(2, 60);
    log_to(sink, spdlog::level::warn, "bad\nforged");
    // "é" is two bytes; the cut must not split it, wherever it falls.
    log_to(sink, spdlog::level::warn, std::string(40, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("bad\\nforged")) << lines[0];
    EXPECT_LE(lines[1].size(), 60u);
    // Dropping a two-byte character that straddles the limit costs one byte at most, so the line
    // has 59 or 60.
    EXPECT_GE(lines[1].size(), 59u);
    // C3 is the first byte of "é"; at the end of the line it would have lost its second.
    EXPECT_NE(static_cast<unsigned char>(lines[1].back()), 0xC3) << "a character was split";
}

TEST(RecentProblemsTest, ReceivesWhatModuleLoggersWrite) {
    auto sink = std::make_shared<RecentProblems>();
    kiosk_runtime::log::add_sink(sink);
    const auto logger = kiosk_runtime::log::module_logger("kiosk_runtime::recent_problems_test");
    KLOG_WARN(logger, "failed to fetch config: {}", "refused");
    // Taken off before the second warning, which must not arrive. The test's own pointer keeps the
    // sink alive, so its lines can still be read.
    kiosk_runtime::log::remove_sink(sink);
    KLOG_WARN(logger, "after removal");
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("failed to fetch config: refused")) << lines[0];
}

}  // namespace
