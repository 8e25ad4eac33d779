// test-labels: unit;threads
// The log line: its layout and its colours.
#include <gtest/gtest.h>

#include <regex>

#include "log.hpp"
#include "log_capture.hpp"

namespace {

TEST(LogLineTest, LayoutIsTimeLevelLocationMessage) {
    kiosk_test::LogCapture cap("debug");
    const auto logger = kiosk_runtime::log::module_logger("kiosk_runtime::log_test");
    KLOG_INFO(logger, "hello {}", "world");
    KLOG_WARN(logger, "careful");
    const auto lines = cap->lines();
    ASSERT_EQ(lines.size(), 2u);
    // Level names are padded on the left to five characters, hence two spaces before INFO and one
    // before ERROR. The line number matches any digits, so that edits to this test do not break
    // it, and the match covers the whole line, so nothing may follow the message.
    const std::regex layout(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO kiosk-runtime/tests/log_test\.cpp:\d+: hello world$)");
    EXPECT_TRUE(std::regex_match(lines[0].line, layout)) << lines[0].line;
    EXPECT_TRUE(lines[1].line.find("Z  WARN kiosk-runtime/tests/log_test.cpp:") != std::string::npos) << lines[1].line;
}

TEST(LogLineTest, ColoursWrapTimeLevelAndLocation) {
    // Built by hand and passed straight to format_line, which fixes the location at a/b.cpp:42
    // whatever this source looks like.
    spdlog::details::log_msg msg(spdlog::source_loc{"a/b.cpp", 42, "f"}, "m", spdlog::level::err, "text");
    const auto plain = kiosk_runtime::log::format_line(msg, false);
    EXPECT_TRUE(plain.ends_with("Z ERROR a/b.cpp:42: text")) << plain;
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    const auto coloured = kiosk_runtime::log::format_line(msg, true);
    EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << coloured;
    EXPECT_NE(coloured.find("\x1b[2ma/b.cpp:42:\x1b[0m text"), std::string::npos) << coloured;
    // The time is not fixed, so only its start is compared: the last 2 is the first digit of the
    // year, right after the code for dim text.
    EXPECT_TRUE(coloured.starts_with("\x1b[2m2")) << coloured;
}

TEST(LogLineTest, OutsideTextCannotStartAnotherLine) {
    spdlog::details::log_msg msg(spdlog::source_loc{"a/b.cpp", 42, "f"}, "m", spdlog::level::warn,
                                 "failed: bad\n2026-01-01T00:00:00.000000Z ERROR forged\r\x1b[2J");
    for (bool colour : {false, true}) {
        const auto line = kiosk_runtime::log::format_line(msg, colour);
        // Escape bytes are not searched for here because a coloured line has its own. The ending
        // below covers them: the one in the message must come out as \x1b in plain characters.
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(" failed: bad\\n2026-01-01T00:00:00.000000Z ERROR forged\\r\\x1b[2J")) << line;
    }
}

// A message is cut to a bounded length, with a marker, and what reorders
// text on a screen is escaped like what breaks lines.
TEST(LogLineTest, LongOrReorderingOutsideTextIsBounded) {
    const std::size_t max = kiosk_runtime::log::LOG_TEXT_MAX_BYTES;
    struct Case {
        std::string message;
        std::string ending;
    };
    const Case cases[] = {
        {"reply: " + std::string(max, 'x'), "reply: " + std::string(max - 7, 'x') + " [+7 bytes]"},
        {"page \xE2\x80\xAEmoc.elpmaxe\xC2\x85", "page \\u{202e}moc.elpmaxe\\u{85}"},
    };
    for (const auto& c : cases) {
        spdlog::details::log_msg msg(spdlog::source_loc{"a/b.cpp", 42, "f"}, "m", spdlog::level::warn, c.message);
        for (bool colour : {false, true}) {
            // With colour on, the reset code stands between the location and the message, so the
            // expected ending differs by it.
            const auto line = kiosk_runtime::log::format_line(msg, colour);
            EXPECT_TRUE(line.ends_with("a/b.cpp:42:" + std::string(colour ? "\x1b[0m " : " ") + c.ending))
                << line.substr(0, 200);
        }
    }
}

}  // namespace
