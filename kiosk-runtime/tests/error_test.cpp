// Chained errors: context becomes the outermost message, results pass
// values through.
#include <gtest/gtest.h>

#include "error.hpp"

namespace {

using kiosk_runtime::Error;

TEST(ErrorTest, ContextBecomesTheOutermostMessage) {
    Error e = Error("connection refused").context("failed to POST config request to http://x/api");
    EXPECT_EQ(e.message(), "failed to POST config request to http://x/api");
    EXPECT_EQ(e.text(), "failed to POST config request to http://x/api: connection refused");
    // Stands after the other checks on e because it moves from it. A second context goes in front
    // of the first.
    EXPECT_EQ(std::move(e).context("outer").text(),
              "outer: failed to POST config request to http://x/api: connection refused");
    // The cause brings its whole chain along: b under c reads "c: b", and a goes before both.
    EXPECT_EQ(Error("a").caused_by(Error("b").context("c")).text(), "a: c: b");
}

TEST(ErrorTest, ResultContextWrapsOnlyErrors) {
    kiosk_runtime::Result<int> ok = 3;
    // A success drops the context and keeps its 3.
    EXPECT_EQ(std::move(ok).context("never").value(), 3);
    kiosk_runtime::Result<int> bad = Error("inner");
    EXPECT_EQ(std::move(bad).context("outer").error().text(), "outer: inner");
}

}  // namespace
