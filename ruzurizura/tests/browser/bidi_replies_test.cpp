// What each browser operation reads from its reply, for replies of the
// shapes the browser sends and of shapes it should not: an unusable one is
// an error of the operation, never an exception or an assertion.
#include "browser/bidi_replies.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using namespace ruzurizura;

// The first entry decides: without a string id the read fails, even when a later entry has one. A
// url that is missing or not a string becomes "" and the read still succeeds.
TEST(SessionContext, IsTheFirstContextListedWithTheUrlItHolds) {
    const struct {
        const char* tree;
        // Holds the id when the read should succeed and the error text when it should fail; a read
        // that goes the wrong way compares one with the other, and the case fails.
        std::string id_or_error;
        std::string url;
    } cases[] = {
        {R"({"contexts":[{"context":"a","url":"http://a/","children":[]},{"context":"b","url":"x"}]})", "a", "http://a/"},
        {R"({"contexts":[{"context":"a"}]})", "a", ""},
        {R"({"contexts":[{"context":"a","url":["http://a/"]}]})", "a", ""},
        {R"({"contexts":[{"url":"http://a/"},{"context":"b"}]})", "top-level context missing context id", ""},
        {R"({"contexts":["a"]})", "top-level context missing context id", ""},
        {R"({"contexts":[{"context":5}]})", "top-level context missing context id", ""},
        {R"({"contexts":[]})", "no browsing contexts returned by Firefox", ""},
        {R"({"contexts":{"context":"a"}})", "browsingContext.getTree response missing contexts", ""},
        {R"({})", "browsingContext.getTree response missing contexts", ""},
        {R"([{"context":"a"}])", "browsingContext.getTree response missing contexts", ""},
        {R"(null)", "browsingContext.getTree response missing contexts", ""},
    };
    for (const auto& c : cases) {
        const auto read = read_session_context(json::parse(c.tree));
        if (read) {
            EXPECT_EQ(read->id, c.id_or_error) << c.tree;
            EXPECT_EQ(read->url, c.url) << c.tree;
        } else {
            EXPECT_EQ(read.error().text(), c.id_or_error) << c.tree;
        }
    }
}

TEST(DocumentUri, IsReadOnlyFromAnEvaluatedString) {
    EXPECT_EQ(read_document_uri(json::parse(R"({"type":"success","result":{"type":"string","value":"http://a/"}})")).value(),
              "http://a/");
    // The string must sit at value inside result. An exception reply, a string directly under
    // result, an array in its place and replies that are no object share one error text.
    for (const char* odd : {R"({"type":"exception","exceptionDetails":{}})", R"({"result":"http://a/"})",
                            R"({"result":{"value":["http://a/"]}})", R"([])", R"(null)"}) {
        const auto read = read_document_uri(json::parse(odd));
        // Ends the test on an unexpected success, since the next line reads error().
        ASSERT_FALSE(read.ok()) << odd;
        EXPECT_EQ(read.error().text(), "the document's URI is not a string") << odd;
    }
}

TEST(ScreenshotResult, OnlyBase64PngDataIsAPicture) {
    // The signature takes 8 bytes and "pic" 3, so 11 in all, which base64 writes with one padding
    // character; the next two lines, with 10 and 12 bytes, cover two and none.
    EXPECT_EQ(decode_screenshot_result({{"data", "iVBORw0KGgpwaWM="}}).value(), std::string("\x89PNG\r\n\x1a\npic", 11));
    EXPECT_EQ(decode_screenshot_result({{"data", "iVBORw0KGgpwaQ=="}}).value(), std::string("\x89PNG\r\n\x1a\npi", 10));
    EXPECT_EQ(decode_screenshot_result({{"data", "iVBORw0KGgpwaWNz"}}).value(), std::string("\x89PNG\r\n\x1a\npics", 12));
    // The checks have an order: data must be a string, then valid base64, where a single space is
    // enough for a refusal, and the decoded bytes must then begin with the PNG signature.
    const std::pair<json, std::string> refused[] = {
        {json::object(), "screenshot result has no data"},
        {{{"data", 5}}, "screenshot result has no data"},
        {json::array({"iVBORw0KGgpwaWM="}), "screenshot result has no data"},
        {json(nullptr), "screenshot result has no data"},
        {{{"data", "iVBORw0K GgpwaWM="}}, "screenshot data is not base64"},
        {{{"data", "R0lGODlh"}}, "screenshot is not a PNG"},
        {{{"data", ""}}, "screenshot is not a PNG"},
    };
    for (const auto& [result, error] : refused) {
        const auto decoded = decode_screenshot_result(result);
        ASSERT_FALSE(decoded.ok()) << result.dump();
        EXPECT_EQ(decoded.error().text(), error) << result.dump();
    }
}

TEST(WatchdogTree, TellsThePagesTabFromTheWindowsBesideIt) {
    const struct {
        const char* tree;
        // nullopt when no context has the tab's id; "" when the tab is listed without a URL, which
        // does not count as lost.
        std::optional<std::string> shown;
        std::vector<std::string> beside;
        std::optional<std::string> lost;  // for the page http://a/
    } cases[] = {
        {R"({"contexts":[{"context":"top","url":"http://a/"}]})", "http://a/", {}, std::nullopt},
        {R"({"contexts":[{"context":"w","url":"about:blank"},{"context":"top","url":"http://a/next"}]})",
         "http://a/next", {"w"}, std::nullopt},
        {R"({"contexts":[{"context":"top","url":"about:tabcrashed?e=tabcrashed"}]})", "about:tabcrashed?e=tabcrashed",
         {}, "the browser shows about:tabcrashed?e=tabcrashed"},
        {R"({"contexts":[{"context":"top","url":"about:preferences"}]})", "about:preferences", {},
         "the browser shows about:preferences"},
        {R"({"contexts":[{"context":"top"},{"context":7},"x",{"url":"y"}]})", "", {}, std::nullopt},
        {R"({"contexts":[{"context":"w","url":"http://a/"}]})", std::nullopt, {"w"}, "its tab is gone"},
        {R"({"contexts":[]})", std::nullopt, {}, "its tab is gone"},
        {R"([])", std::nullopt, {}, "its tab is gone"},
    };
    for (const auto& c : cases) {
        const auto read = read_shown_contexts(json::parse(c.tree), "top");
        EXPECT_EQ(read.shown, c.shown) << c.tree;
        std::vector<std::string> beside;
        for (const auto& other : read.beside) beside.push_back(other.id);
        EXPECT_EQ(beside, c.beside) << c.tree;
        EXPECT_EQ(why_tab_lost(read.shown, "http://a/"), c.lost) << c.tree;
    }
    EXPECT_EQ(why_document_lost("about:neterror?e=dnsNotFound"), "the browser shows about:neterror?e=dnsNotFound");
    EXPECT_EQ(why_document_lost("http://a/"), std::nullopt);

    EXPECT_TRUE(tree_holds(json::parse(R"({"contexts":[{"context":"top","url":"http://a"}]})"), "top", "http://a"));
    EXPECT_TRUE(tree_holds(json::parse(R"({"contexts":[{"context":"top","url":"http://a/"}]})"), "top", "http://a"));
    // Both id and URL have to fit: the right URL in window w, or "top" listed without a URL, does
    // not hold the page.
    EXPECT_FALSE(tree_holds(json::parse(R"({"contexts":[{"context":"w","url":"http://a/"}]})"), "top", "http://a/"));
    EXPECT_FALSE(tree_holds(json::parse(R"({"contexts":[{"context":"top"}]})"), "top", "http://a/"));
    EXPECT_FALSE(tree_holds(json::parse(R"({"contexts":"top"})"), "top", "http://a/"));
}

}  // namespace
