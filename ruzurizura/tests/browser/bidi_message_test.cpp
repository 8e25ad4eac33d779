// Incoming BiDi frames as values: the bounds on size and nesting, numbers
// the JSON reader refuses, and the members kept of what is read; and the
// top-level contexts read from a getTree result.
#include "browser/bidi_message.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using ruzurizura::BIDI_MESSAGE_MAX_BYTES;
using ruzurizura::decode_bidi_message;
using ruzurizura::settle_bidi_message;

// The brackets balance, so at an allowed depth this is valid JSON. The n-th opening bracket sits
// at byte n - 1, which is where an expected offset of 64 for level 65 comes from.
std::string nested(std::size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The objects stay unclosed, so the text is not complete JSON either, yet the nesting error is the
// one expected. A level adds 5 bytes, which puts the 65th brace at byte 64 * 5 = 320.
std::string deep_objects(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
    return out;
}

struct DecodeCase {
    const char* name;
    bool text;
    std::string data;
    std::string error;  // "" for a value; a trailing space means "starts with"
};

TEST(BidiMessage, DecodesWithinTheBounds) {
    // Offsets count from zero over the whole frame. In the escaped backslash case 6 bytes come
    // first and the outer array is already level 1, so the last bracket of nested(64) is level 65,
    // at byte 6 + 63 = 69. The NUL case passes its length, 10, because a string built from the
    // literal alone would end at byte 8. At the size limit, two quotes and MAX - 2 letters make
    // exactly 16777216 bytes.
    const DecodeCase cases[] = {
        {"depth 64", true, nested(64), ""},
        {"depth 65", true, nested(65), "failed to parse BiDi JSON message: nesting deeper than 64 levels at byte 64"},
        {"objects count too", true, deep_objects(65), "failed to parse BiDi JSON message: nesting deeper than 64 levels at byte 320"},
        {"brackets in strings do not count", true, "[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]", ""},
        {"an escaped backslash ends the string", true, "[\"\\\\\"," + nested(64) + "]", "failed to parse BiDi JSON message: nesting deeper than 64 levels at byte 69"},
        {"unclosed brackets", true, std::string(1'000'000, '['), "failed to parse BiDi JSON message: nesting deeper than 64 levels at byte 64"},
        {"number out of range", true, R"({"params":[1e400]})", "failed to parse BiDi JSON message: [json.exception.out_of_range.406] "},
        {"not JSON", true, "{\"id\":", "failed to parse BiDi JSON message: [json.exception.parse_error.101] "},
        {"text after a NUL byte", true, std::string("{\"id\":1}\0{", 10), "failed to parse BiDi JSON message: NUL byte at byte 8"},
        {"binary JSON", false, R"({"id":1})", ""},
        {"binary not UTF-8", false, "{\"id\":\xC0\x80}", "received non-UTF8 binary BiDi message: invalid UTF-8 at byte 6"},
        {"at the size limit", true, "\"" + std::string(BIDI_MESSAGE_MAX_BYTES - 2, 'x') + "\"", ""},
        {"over the size limit", false, "\"" + std::string(BIDI_MESSAGE_MAX_BYTES - 1, 'x') + "\"",
         "failed to parse BiDi JSON message: message of 16777217 bytes is over the limit of 16777216 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = decode_bidi_message(c.text, c.data);
        // The empty expectation has to be handled first: back() further down needs a non-empty
        // string.
        if (c.error.empty()) {
            EXPECT_TRUE(value.ok()) << value.error().text();
        } else if (value.ok()) {
            // Catches a wrongly accepted frame before error() is read from it, and records the
            // failure without ending the loop.
            ADD_FAILURE() << "decoded";
        } else if (c.error.back() == ' ') {
            // rfind from position 0 can match at the start alone, so 0 means "begins with"; the
            // JSON library's wording after the prefix is left open.
            EXPECT_EQ(value.error().text().rfind(c.error, 0), 0u) << value.error().text();
        } else {
            EXPECT_EQ(value.error().text(), c.error);
        }
    }
}

// Top-level params and stacktrace are dropped, while members of the same names inside result
// survive: the filter must not reach into nested values.
TEST(BidiMessage, KeepsOnlyTheMembersAResponseIsReadBy) {
    auto value = decode_bidi_message(
        true, R"({"id":4,"type":"error","error":"e","message":"m","stacktrace":"s","params":{"big":[1,2,3]},)"
              R"("result":{"params":[1],"stacktrace":"kept"}})");
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, json::parse(R"({"id":4,"type":"error","error":"e","message":"m",)"
                                  R"("result":{"params":[1],"stacktrace":"kept"}})"));
    // Other top-level shapes are kept as they are.
    EXPECT_EQ(*decode_bidi_message(true, "[1,{\"x\":2}]"), json::parse("[1,{\"x\":2}]"));
}

TEST(BidiMessage, AFrameThatCannotBeReadEndsTheCommandWhateverItsId) {
    // 1e999 is too large for a double, so the whole frame is refused. Its id 99 then counts for
    // nothing, and the waiting command 3 gets the error.
    auto settled = settle_bidi_message(true, R"({"id":99,"type":"success","result":1e999})", 3, "test.run");
    ASSERT_TRUE(settled.has_value());
    ASSERT_FALSE(settled->ok());
    EXPECT_EQ(settled->error().message(), "failed to parse BiDi JSON message");
    // The same id in a readable frame belongs to another command: the empty optional means that
    // command 3 is still unanswered.
    EXPECT_FALSE(settle_bidi_message(true, R"({"id":99,"type":"success","result":1})", 3, "test.run").has_value());
    auto mine = settle_bidi_message(false, R"({"id":3,"type":"success","result":[2]})", 3, "test.run");
    ASSERT_TRUE(mine.has_value() && mine->ok());
    EXPECT_EQ(**mine, json::parse("[2]"));
}

TEST(BidiMessage, TopLevelContextsAreReadPastWhatTheyLack) {
    // An entry without a string id is skipped and reading goes on with the next; a null or absent
    // url becomes "". Of the five entries in the second tree, d and e are left.
    const std::pair<const char*, std::vector<std::pair<std::string, std::string>>> trees[] = {
        {R"({"contexts":[{"context":"a","url":"http://a/","children":[]},{"context":"b","url":"about:newtab"}]})",
         {{"a", "http://a/"}, {"b", "about:newtab"}}},
        {R"({"contexts":[{"url":"x"},{"context":7},"c",{"context":"d","url":null},{"context":"e"}]})",
         {{"d", ""}, {"e", ""}}},
        {R"({"contexts":[]})", {}},
        {R"({"contexts":{"context":"a"}})", {}},
        {R"({})", {}},
        {R"([])", {}},
    };
    for (const auto& [text, expected] : trees) {
        std::vector<std::pair<std::string, std::string>> read;
        for (const auto& c : ruzurizura::top_level_contexts(json::parse(text))) read.emplace_back(c.id, c.url);
        EXPECT_EQ(read, expected) << text;
    }
}

TEST(BidiMessage, AnEvaluatedStringIsReadOnlyFromItsOwnShape) {
    // The string is taken from value inside result. A number there, a result that is itself a
    // string or an array, and a reply wrapped in an array give nullopt.
    const std::pair<const char*, std::optional<std::string>> results[] = {
        {R"({"type":"success","result":{"type":"string","value":"about:neterror?e=x"},"realm":"r"})",
         "about:neterror?e=x"},
        {R"({"result":{"type":"undefined"}})", std::nullopt},
        {R"({"result":{"value":7}})", std::nullopt},
        {R"({"result":"about:blank"})", std::nullopt},
        {R"({"result":["about:blank"]})", std::nullopt},
        {R"([{"result":{"value":"x"}}])", std::nullopt},
        {R"("x")", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const auto& [text, expected] : results) EXPECT_EQ(ruzurizura::evaluated_string(json::parse(text)), expected) << text;
}

}  // namespace
