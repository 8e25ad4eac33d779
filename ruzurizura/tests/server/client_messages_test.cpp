#include "server/client_messages.hpp"

#include <optional>
#include <string>
#include <ostream>
#include <string_view>

#include <gtest/gtest.h>

#include "server/client.hpp"
#include "server/comms.hpp"

namespace ruzurizura {
namespace {

using namespace std::string_literals;

TEST(EncodeRequest, ConfigRequestIsCompactInOrderWithNullError) {
    EXPECT_EQ(encode_config_request({"kiosk-07", "about:blank", true, std::nullopt}),
              R"({"device_id":"kiosk-07","current_display_url":"about:blank","firefox_running":true,"error":null})");
    EXPECT_EQ(encode_config_request({"", "", false, "boom"}),
              R"({"device_id":"","current_display_url":"","firefox_running":false,"error":"boom"})");
}

TEST(EncodeRequest, InputEventRequestIsCompactInOrder) {
    EXPECT_EQ(encode_input_event_request({"kiosk-07", SOURCE_STREAM_DECK, "12"}),
              R"({"device_id":"kiosk-07","source":1,"id":"12"})");
    EXPECT_EQ(encode_input_event_request({"kiosk-07", SOURCE_NFC, "04:A2:2B"}),
              R"({"device_id":"kiosk-07","source":0,"id":"04:A2:2B"})");
}

TEST(EncodeRequest, StringsUseOnlyTheMinimalEscapes) {
    // Quote, backslash, the five short escapes, other controls as \u00xx in
    // lower case; "/", DEL and non-ASCII pass through as UTF-8.
    const std::string device_id = "kiosk \"07\"\\\x01\xC3\xA9/\x7F\b\t\n\f\r\x1F\x0B"s + '\0';
    EXPECT_EQ(encode_input_event_request({device_id, SOURCE_NFC, "x"}),
              "{\"device_id\":\"kiosk \\\"07\\\"\\\\\\u0001\xC3\xA9/\x7F\\b\\t\\n\\f\\r\\u001f\\u000b\\u0000\","
              "\"source\":0,\"id\":\"x\"}");
}

TEST(EncodeRequest, ConfigRequestReportsRunningWhileTheFirstLaunchIsPending) {
    const DeviceConfig config{"http://server", "kiosk-07"};
    RuntimeStatus status;
    status.current_display_url = "https://a/b";
    struct Case {
        bool launch_pending;
        bool firefox_running;
        bool reported;
    };
    for (const Case c : {Case{true, false, true}, Case{false, true, true}, Case{true, true, true},
                         Case{false, false, false}}) {
        status.launch_pending = c.launch_pending;
        status.firefox_running = c.firefox_running;
        const ConfigRequest request = make_config_request(config, status);
        EXPECT_EQ(request, (ConfigRequest{"kiosk-07", "https://a/b", c.reported, std::nullopt}));
    }
}

// The server sends commands and security modes as integer codes; the log
// lines name them. Each code the server may send must decode to the value the
// management API gives it, and that value must be named in the log as the
// API names it, so that a reader of the log can tell what the server sent.
// The first code past the last is refused, not taken for another value.
std::string config_reply(std::string_view command, std::string_view security_mode) {
    return R"({"authorized":true,"display_url":"u","command":)" + std::string(command) +
           R"(,"security_mode":)" + std::string(security_mode) + "}";
}

TEST(WireCodes, EachCommandCodeDecodesToItsCommandAndIsLoggedByItsName) {
    struct Case {
        std::string_view code;
        std::optional<DeviceCommand> command;
        std::string_view logged;
    };
    const Case cases[] = {
        {"0", DeviceCommand::UrlChange, "Some(UrlChange)"},
        {"1", DeviceCommand::Restart, "Some(Restart)"},
        {"2", DeviceCommand::Shutdown, "Some(Shutdown)"},
        {"3", DeviceCommand::Reboot, "Some(Reboot)"},
        {"null", std::nullopt, "None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto decoded = decode_config_response(config_reply(c.code, "0"));
        ASSERT_TRUE(decoded.ok()) << decoded.error().text();
        EXPECT_EQ(decoded->command, c.command);
        EXPECT_EQ(to_string(decoded->command), c.logged);
        if (c.command) EXPECT_EQ("Some(" + std::string(to_string(*c.command)) + ")", c.logged);
    }
    const auto past_the_last = decode_config_response(config_reply("4", "0"));
    ASSERT_FALSE(past_the_last.ok());
    EXPECT_NE(past_the_last.error().text().find("invalid enum value"), std::string::npos) << past_the_last.error().text();
}

TEST(WireCodes, EachSecurityModeCodeDecodesToItsModeAndIsLoggedByItsName) {
    struct Case {
        std::string_view code;
        SecurityMode mode;
        std::string_view logged;
    };
    const Case cases[] = {
        {"0", SecurityMode::MacAddress, "MacAddress"},
        {"1", SecurityMode::SignedCert, "SignedCert"},
        {"2", SecurityMode::Tpm, "Tpm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto decoded = decode_config_response(config_reply("null", c.code));
        ASSERT_TRUE(decoded.ok()) << decoded.error().text();
        EXPECT_EQ(decoded->security_mode, c.mode);
        EXPECT_EQ(to_string(decoded->security_mode), c.logged);
    }
    const auto past_the_last = decode_config_response(config_reply("null", "3"));
    ASSERT_FALSE(past_the_last.ok());
    EXPECT_NE(past_the_last.error().text().find("invalid enum value"), std::string::npos) << past_the_last.error().text();
}

// Case names for test listings: the body with every byte that is not a
// plain visible character replaced, so that names stay printable.
std::string case_name(std::string_view body) {
    std::string name = "body=";
    for (const char c : body) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("{}[]:,.-+\"").find(c) != std::string_view::npos;
        name.push_back(plain ? c : '_');
    }
    return name;
}

// --- ConfigResponse ---

struct ConfigAccepted {
    std::string_view body;
    ConfigResponse expected;
};

void PrintTo(const ConfigAccepted& c, std::ostream* os) { *os << case_name(c.body); }

class ConfigResponseAccepted : public testing::TestWithParam<ConfigAccepted> {};

TEST_P(ConfigResponseAccepted, Decodes) {
    const auto decoded = decode_config_response(GetParam().body);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(*decoded, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigResponseAccepted,
    testing::Values(
        ConfigAccepted{R"({"authorized":true,"display_url":"about:blank","command":null,"security_mode":0})",
                       {true, "about:blank", std::nullopt, SecurityMode::MacAddress}},
        ConfigAccepted{R"({"authorized":false,"display_url":"","security_mode":2})",
                       {false, "", std::nullopt, SecurityMode::Tpm}},
        ConfigAccepted{R"({"authorized":true,"display_url":"u","command":0,"security_mode":1})",
                       {true, "u", DeviceCommand::UrlChange, SecurityMode::SignedCert}},
        ConfigAccepted{R"({"security_mode":1,"command":3,"display_url":"u","authorized":true})",
                       {true, "u", DeviceCommand::Reboot, SecurityMode::SignedCert}},
        // Unknown members are skipped whatever they hold.
        ConfigAccepted{R"({"version":2,"authorized":true,"x":{"a":[1,{"b":null}],"c":"}"},"display_url":"u",)"
                       R"("y":[[],{}],"security_mode":0,"z":-1.5e+3,"w":false})",
                       {true, "u", std::nullopt, SecurityMode::MacAddress}},
        // White space of every JSON kind around tokens, and escapes in keys and values.
        ConfigAccepted{" \t\r\n{ \"\\u0061uthorized\" : true , \"display_url\" : \"a\\/b\\u00e9\\ud83d\\ude00\\n\" ,"
                       " \"command\" : 2 , \"security_mode\" : 0 } \n",
                       {true, "a/b\xC3\xA9\xF0\x9F\x98\x80\n", DeviceCommand::Shutdown, SecurityMode::MacAddress}},
        ConfigAccepted{R"({"authorized":true,"display_url":"u","command":1,"security_mode":0})",
                       {true, "u", DeviceCommand::Restart, SecurityMode::MacAddress}},
        // The alternative array form, every position present.
        ConfigAccepted{R"([true,"u",null,2])", {true, "u", std::nullopt, SecurityMode::Tpm}},
        ConfigAccepted{R"([false,"",3,1])", {false, "", DeviceCommand::Reboot, SecurityMode::SignedCert}},
        // "screenshot": only true asks for one; any other value is read past,
        // as every unknown member was before, so no reply stops decoding.
        ConfigAccepted{R"({"authorized":true,"display_url":"u","security_mode":0,"screenshot":true})",
                       {true, "u", std::nullopt, SecurityMode::MacAddress, true}},
        ConfigAccepted{R"({"screenshot":true,"authorized":true,"display_url":"u","command":0,"security_mode":0})",
                       {true, "u", DeviceCommand::UrlChange, SecurityMode::MacAddress, true}},
        ConfigAccepted{R"({"authorized":true,"display_url":"u","security_mode":0,"screenshot":false})",
                       {true, "u", std::nullopt, SecurityMode::MacAddress, false}},
        ConfigAccepted{R"({"authorized":true,"display_url":"u","security_mode":0,"screenshot":null})",
                       {true, "u", std::nullopt, SecurityMode::MacAddress, false}},
        ConfigAccepted{R"({"authorized":true,"display_url":"u","security_mode":0,"screenshot":"true"})",
                       {true, "u", std::nullopt, SecurityMode::MacAddress, false}},
        ConfigAccepted{R"({"authorized":true,"display_url":"u","security_mode":0,"screenshot":{"a":[1]}})",
                       {true, "u", std::nullopt, SecurityMode::MacAddress, false}},
        // "health" asks for a health report the same way: only true asks.
        ConfigAccepted{R"({"authorized":true,"display_url":"u","security_mode":0,"health":true})",
                       {true, "u", std::nullopt, SecurityMode::MacAddress, false, true}},
        ConfigAccepted{R"({"health":true,"screenshot":true,"authorized":true,"display_url":"u","security_mode":0})",
                       {true, "u", std::nullopt, SecurityMode::MacAddress, true, true}},
        ConfigAccepted{R"({"authorized":true,"display_url":"u","security_mode":0,"health":false})",
                       {true, "u", std::nullopt, SecurityMode::MacAddress, false, false}},
        ConfigAccepted{R"({"authorized":true,"display_url":"u","security_mode":0,"health":1})",
                       {true, "u", std::nullopt, SecurityMode::MacAddress, false, false}},
        ConfigAccepted{R"({"authorized":true,"display_url":"u","security_mode":0,"health":[true]})",
                       {true, "u", std::nullopt, SecurityMode::MacAddress, false, false}}));

struct Rejected {
    std::string_view body;
    std::string_view error;  // exact text, or a prefix when `prefix`
    bool prefix = false;
};

void PrintTo(const Rejected& r, std::ostream* os) { *os << case_name(r.body); }

// Checks the decoding error against the case: the whole text, or its start
// where the JSON reader appends a position.
void expect_error(const kiosk_runtime::Error& error, const Rejected& expected) {
    if (expected.prefix) {
        EXPECT_TRUE(error.text().starts_with(expected.error)) << error.text();
    } else {
        EXPECT_EQ(error.text(), expected.error);
    }
}

class ConfigResponseRejected : public testing::TestWithParam<Rejected> {};

TEST_P(ConfigResponseRejected, FailsWithTheFirstProblem) {
    const auto decoded = decode_config_response(GetParam().body);
    ASSERT_FALSE(decoded.ok());
    expect_error(decoded.error(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigResponseRejected,
    testing::Values(
        Rejected{R"({"authorized":true,"display_url":"u","command":4,"security_mode":0})", "invalid enum value"},
        Rejected{R"({"authorized":true,"display_url":"u","security_mode":3})", "invalid enum value"},
        Rejected{R"({"authorized":true,"display_url":"u","security_mode":18446744073709551615})",
                 "invalid enum value"},
        Rejected{R"({"authorized":true,"display_url":"u","command":-1,"security_mode":0})", "invalid value: `-1`",
                 true},
        Rejected{R"({"authorized":true,"display_url":"u","command":-0,"security_mode":0})", "invalid value: `-0`",
                 true},
        Rejected{R"({"authorized":true,"display_url":"u","command":1.0,"security_mode":0})",
                 "invalid type: floating point `1.0`", true},
        Rejected{R"({"authorized":true,"display_url":"u","command":1e0,"security_mode":0})",
                 "invalid type: floating point `1e0`", true},
        Rejected{R"({"authorized":true,"display_url":"u","command":18446744073709551616,"security_mode":0})",
                 "number `18446744073709551616` out of range", true},
        Rejected{R"({"authorized":true,"display_url":"u","command":"Reboot","security_mode":0})",
                 "invalid type: string, expected an unsigned integer", true},
        Rejected{R"({"authorized":true,"display_url":"u","command":true,"security_mode":0})",
                 "invalid type: boolean", true},
        Rejected{R"({"authorized":true,"display_url":"u","security_mode":null})", "invalid type: null", true},
        Rejected{R"({"authorized":"yes","display_url":"u","security_mode":0})", "invalid type: string", true},
        Rejected{R"({"authorized":true,"display_url":7,"security_mode":0})", "invalid type: number", true},
        Rejected{R"({"authorized":true,"display_url":null,"security_mode":0})", "invalid type: null", true},
        // Missing members, reported in the order authorized, display_url, security_mode.
        Rejected{R"({"authorized":true,"display_url":"u"})", "missing field `security_mode`"},
        Rejected{R"({"security_mode":0})", "missing field `authorized`"},
        Rejected{R"({"authorized":true,"security_mode":0})", "missing field `display_url`"},
        Rejected{R"({})", "missing field `authorized`"},
        Rejected{R"({"authorized":true,"authorized":true,"display_url":"u","security_mode":0})",
                 "duplicate field `authorized`"},
        Rejected{R"({"authorized":true,"display_url":"u","command":null,"command":1,"security_mode":0})",
                 "duplicate field `command`"},
        // Not one JSON object.
        Rejected{"", "EOF while parsing a value", true},
        Rejected{"   ", "EOF while parsing a value", true},
        Rejected{R"({"authorized":true,"display_url":"u","security_mode":0} {})", "trailing characters", true},
        Rejected{R"({"authorized":true,"display_url":"u","security_mode":0}x)", "trailing characters", true},
        Rejected{R"({"authorized":true,"display_url":"u","security_mode":0)", "EOF while parsing a value", true},
        Rejected{R"({"authorized":true,"display_url":"u","security_mode":0,})", "key must be a string", true},
        Rejected{R"({"authorized":tru,"display_url":"u","security_mode":0})", "expected value", true},
        Rejected{R"({"authorized":true,"display_url":"u","security_mode":01})", "expected `,` or `}`", true},
        Rejected{R"({"authorized":true,"display_url":"u","security_mode":0,"x":[1,]})", "expected value", true},
        Rejected{R"({"authorized":true,"display_url":"u","security_mode":0,"x":{"a" 1}})", "expected `:`", true},
        Rejected{"{\"authorized\":true,\"display_url\":\"a\x01\",\"security_mode\":0}", "control character", true},
        Rejected{"{\"authorized\":true,\"display_url\":\"\xC3\",\"security_mode\":0}", "invalid UTF-8", true},
        Rejected{"{\"authorized\":true,\"display_url\":\"\xED\xA0\x80\",\"security_mode\":0}", "invalid UTF-8",
                 true},
        Rejected{R"({"authorized":true,"display_url":"\ud800","security_mode":0})", "lone leading surrogate", true},
        Rejected{R"({"authorized":true,"display_url":"\udc00","security_mode":0})", "lone trailing surrogate", true},
        Rejected{R"({"authorized":true,"display_url":"\x","security_mode":0})", "invalid escape", true},
        Rejected{R"("authorized")", "invalid type: string, expected struct ConfigResponse", true},
        Rejected{"null", "invalid type: null", true},
        Rejected{"nul", "EOF while parsing a value", true},
        Rejected{"nulL", "expected value", true},
        Rejected{R"({"authorized":"unterminated)", "EOF while parsing a value", true},
        // The array form needs every position.
        Rejected{R"([true,"u",2])", "invalid length 3, expected struct ConfigResponse with 4 elements"},
        Rejected{R"([true,"u",0.5,2])", "invalid type: floating point `0.5`", true},
        Rejected{R"([true,"u",null])", "invalid length 3, expected struct ConfigResponse with 4 elements"},
        Rejected{R"([])", "invalid length 0, expected struct ConfigResponse with 4 elements"},
        Rejected{R"([true,"u",null,0,1])", "trailing characters in array", true}));

TEST(ConfigResponseRejected, TheArrayFormKeepsItsFourPositions) {
    // The screenshot request is a named member only: a fifth position is
    // what it was before, trailing characters.
    EXPECT_TRUE(decode_config_response(R"([true,"u",null,2])").ok());
    const auto decoded = decode_config_response(R"([true,"u",null,2,true])");
    ASSERT_FALSE(decoded.ok());
    EXPECT_TRUE(decoded.error().text().starts_with("trailing characters in array")) << decoded.error().text();
    const auto short_one = decode_config_response(R"([true,"u",null])");
    ASSERT_FALSE(short_one.ok());
    EXPECT_TRUE(short_one.error().text().starts_with("invalid length 3, expected struct ConfigResponse with 4 elements"))
        << short_one.error().text();
}

TEST(ConfigResponseRejected, SyntaxErrorsCarryTheirPosition) {
    const auto decoded = decode_config_response("{\n  \"authorized\": tru }");
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().text(), "expected value at line 2 column 17");
}

// --- InputEventResponse ---

struct InputAccepted {
    std::string_view body;
    InputEventResponse expected;
};

void PrintTo(const InputAccepted& c, std::ostream* os) { *os << case_name(c.body); }

class InputEventResponseAccepted : public testing::TestWithParam<InputAccepted> {};

TEST_P(InputEventResponseAccepted, Decodes) {
    const auto decoded = decode_input_event_response(GetParam().body);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(*decoded, GetParam().expected);
}

const DomChangeInfo BANNER{"banner", "class", "alert"};

INSTANTIATE_TEST_SUITE_P(
    Cases, InputEventResponseAccepted,
    testing::Values(
        InputAccepted{R"({"action":{"DomChange":{"dom_element_id":"banner","dom_attribute":"class","dom_new_value":"alert"}}})",
                      {BANNER}},
        InputAccepted{R"({"action":{"DomChange":{"dom_new_value":"alert","extra":[1],"dom_attribute":"class","dom_element_id":"banner"}}})",
                      {BANNER}},
        InputAccepted{R"({"action":{"DomChange":["banner","class","alert"]}})", {BANNER}},
        InputAccepted{R"({"action":{"UrlChange":"about:blank"}})", {UrlChangeAction{"about:blank"}}},
        InputAccepted{R"({ "action" : { "UrlChange" : "" } , "v" : 2 })", {UrlChangeAction{""}}},
        InputAccepted{R"({"action":null})", {}},
        InputAccepted{R"({})", {}},
        InputAccepted{R"({"other":{"action":1}})", {}},
        // Valid JSON, though no double holds that number: nobody reads it.
        InputAccepted{R"({"am_attrib":[55555555555e5555550000000000000000000000000000000000168515804442099857600,{"a":null}]})", {}},
        InputAccepted{R"([null])", {}},
        InputAccepted{R"([{"UrlChange":"u"}])", {UrlChangeAction{"u"}}}));

class InputEventResponseRejected : public testing::TestWithParam<Rejected> {};

TEST_P(InputEventResponseRejected, FailsWithTheFirstProblem) {
    const auto decoded = decode_input_event_response(GetParam().body);
    ASSERT_FALSE(decoded.ok());
    expect_error(decoded.error(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputEventResponseRejected,
    testing::Values(
        Rejected{R"({"action":"UrlChange"})", "invalid type: unit variant, expected newtype variant"},
        Rejected{R"({"action":"DomChange"})", "invalid type: unit variant, expected newtype variant"},
        Rejected{R"({"action":"Reboot"})", "unknown variant `Reboot`, expected `UrlChange` or `DomChange`"},
        Rejected{R"({"action":{"Restart":"x"}})", "unknown variant `Restart`, expected `UrlChange` or `DomChange`"},
        Rejected{R"({"action":{"urlchange":"x"}})",
                 "unknown variant `urlchange`, expected `UrlChange` or `DomChange`"},
        Rejected{R"({"action":{"UrlChange":"x","DomChange":"y"}})", "expected `}`", true},
        Rejected{R"({"action":{"UrlChange":1}})", "invalid type: number, expected a string", true},
        Rejected{R"({"action":{}})", "expected variant name", true},
        Rejected{R"({"action":1})", "invalid type: number, expected enum InputAction", true},
        Rejected{R"({"action":true})", "invalid type: boolean, expected enum InputAction", true},
        Rejected{R"({"action":["UrlChange","x"]})", "invalid type: sequence, expected enum InputAction", true},
        Rejected{R"({"action":{"DomChange":{"dom_element_id":"banner","dom_attribute":"class"}}})",
                 "missing field `dom_new_value`"},
        Rejected{R"({"action":{"DomChange":{"dom_element_id":"a","dom_element_id":"b"}}})",
                 "duplicate field `dom_element_id`"},
        Rejected{R"({"action":{"DomChange":["a","b"]}})",
                 "invalid length 2, expected struct DomChangeInfo with 3 elements"},
        Rejected{R"({"action":{"DomChange":"x"}})", "invalid type: string, expected struct DomChangeInfo", true},
        Rejected{R"({"action":null,"action":null})", "duplicate field `action`"},
        Rejected{R"([])", "invalid length 0, expected struct InputEventResponse with 1 elements"},
        Rejected{"", "EOF while parsing a value", true},
        Rejected{R"({} {})", "trailing characters", true},
        Rejected{R"({"action":null}])", "trailing characters", true}));

// Whatever nesting a reply holds in members nobody reads, decoding walks it
// without recursion and still finds the reply.
TEST(DecodeReply, DeeplyNestedUnknownMembersAreSkipped) {
    const std::size_t depth = 1'000'000;
    std::string body = R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"y":)";
    for (std::size_t i = 0; i < depth; ++i) body += R"({"a":)";
    body += "1" + std::string(depth, '}') + "}";
    const auto decoded = decode_input_event_response(body);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_FALSE(decoded->action);

    const auto unclosed = decode_input_event_response(R"({"x":)" + std::string(depth, '['));
    ASSERT_FALSE(unclosed.ok());
    EXPECT_TRUE(unclosed.error().text().starts_with("EOF while parsing a value"));
}

}  // namespace
}  // namespace ruzurizura
