/*
 * Builds the JSON for outgoing BiDi commands and turns incoming frames into an answer for the
 * command in flight. A frame passes through settle_bidi_message, which decodes it under size and
 * nesting limits and then matches it by id: no value means keep reading, while a result or an
 * error ends the command. The params builders supply what encode_bidi_command wraps, and the tree
 * and evaluate readers pick values out of the results that come back. The functions share only
 * constants, so they can be called in any order.
 */
#include "browser/bidi_message.hpp"

#include <array>
#include <exception>

#include <fmt/format.h>

#include "text.hpp"

namespace ruzurizura {
namespace {

using kiosk_runtime::Error;
using kiosk_runtime::Result;
using nlohmann::json;

constexpr std::string_view PARSE_FAILED = "failed to parse BiDi JSON message";
// Settles at once for a loaded document, else at its load event.
constexpr std::string_view WAIT_FOR_LOAD_EXPRESSION =
    "new Promise(function (done) { if (document.readyState === 'complete') done(true); "
    "else window.addEventListener('load', function () { done(true); }); })";
// The arguments arrive by position, in the order set_attribute_params lists them. Passing them as
// arguments keeps their text out of the script source, so quotes in a value need no escaping.
constexpr std::string_view SET_ATTRIBUTE_FUNCTION =
    "function(id, attr, val) { document.getElementById(id).setAttribute(attr, val); }";
// The members a response is read by; everything else (an event's params,
// say) is skipped while parsing instead of being built.
constexpr std::array<std::string_view, 5> READ_MEMBERS{"id", "type", "result", "error", "message"};

Error parse_failure(std::string cause) { return Error(std::move(cause)).context(std::string(PARSE_FAILED)); }

// The offset of the bracket that opens level BIDI_MESSAGE_MAX_DEPTH + 1,
// counting only brackets outside strings. For any text the JSON reader
// accepts this is the nesting the reader would build; for other text the
// reader fails no deeper than this count. One pass, no allocation, so a
// message of nothing but brackets costs no more than its length.
std::optional<std::size_t> too_deep_at(std::string_view data) {
    // Counts the brackets open at this point. With a limit of 64, a text of 65 opening brackets
    // passes the first 64 and returns offset 64, that of the last one.
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (in_string) {
            // A backslash shields exactly one byte. In the string "a\"[" the escaped quote does
            // not end the string, so the bracket after it is not counted; after a double backslash
            // the next quote does end it.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            // The JSON reader takes a NUL byte outside strings for the end
            // of the text; what follows it is never built.
            case '\0': return std::nullopt;
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > BIDI_MESSAGE_MAX_DEPTH) return i;
                break;
            case ']':
            case '}':
                // A stray closing bracket must not take the unsigned depth below zero: it would
                // wrap to a huge number and the next opening bracket would look too deep.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return std::nullopt;
}

bool read_member(std::string_view key) {
    for (auto m : READ_MEMBERS)
        if (m == key) return true;
    return false;
}

}  // namespace

std::string encode_bidi_command(std::uint64_t id, std::string_view method, const json& params) {
    // nlohmann::json keeps object members in a std::map, so every object
    // comes out with its keys in ascending byte order.
    json envelope = {{"id", id}, {"method", std::string(method)}, {"params", params}};
    // An indent of -1 gives the compact form and false leaves non-ASCII characters unescaped. With
    // the replace handler, invalid UTF-8 in a parameter becomes U+FFFD; the default handler would
    // throw.
    return envelope.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Result<json>> settle_bidi_response(const json& message, std::uint64_t id, std::string_view method) {
    if (!message.is_object()) return std::nullopt;
    auto id_member = message.find("id");
    // The parser stores non-negative integers as unsigned, so a null, negative, fractional or
    // string id is treated as somebody else's message. An error that carries a null id is
    // therefore passed over, not taken as this command's failure.
    if (id_member == message.end() || !id_member->is_number_unsigned() || id_member->get<std::uint64_t>() != id)
        return std::nullopt;

    // The id has matched, so each path from here returns a value. Returning nullopt would leave
    // the caller waiting for an answer that has already come.
    auto type = message.find("type");
    if (type == message.end() || !type->is_string())
        return Result<json>(Error(fmt::format("unexpected BiDi response type for {}: None", method)));
    const auto& type_text = type->get_ref<const std::string&>();
    if (type_text == "success") {
        auto result = message.find("result");
        if (result == message.end()) return Result<json>(Error("BiDi success response missing result"));
        return Result<json>(*result);
    }
    if (type_text == "error") {
        // A missing or non-string member falls back to fixed text, so a malformed error response
        // still ends the command as an error.
        auto text_member = [&](const char* key, const char* fallback) {
            auto it = message.find(key);
            return it != message.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
        };
        return Result<json>(Error(fmt::format("BiDi command {} failed: {}: {}", method,
                                              text_member("error", "unknown error"),
                                              text_member("message", "no message"))));
    }
    return Result<json>(Error(fmt::format("unexpected BiDi response type for {}: Some({})", method,
                                          kiosk_runtime::quote_escaped(type_text))));
}

Result<json> decode_bidi_message(bool text, std::string_view data, std::size_t max_bytes) noexcept {
    try {
        // Tested first, so an oversized message costs no scan or parse. A message of exactly
        // max_bytes is accepted.
        if (data.size() > max_bytes)
            return parse_failure(
                fmt::format("message of {} bytes is over the limit of {} bytes", data.size(), max_bytes));
        // Only binary frames get this check and its separate error. Invalid UTF-8 in a text frame
        // is rejected by the parser and reported as a parse failure.
        if (!text) {
            if (auto bad = kiosk_runtime::find_invalid_utf8(data))
                return Error(fmt::format("invalid UTF-8 at byte {}", *bad))
                    .context("received non-UTF8 binary BiDi message");
        }
        // The parser takes a NUL byte for the end of its input and would read
        // "1\0[" as 1; no JSON text holds a raw NUL.
        if (const auto nul = data.find('\0'); nul != std::string_view::npos)
            return parse_failure(fmt::format("NUL byte at byte {}", nul));
        // Has to come before the parse, so that no value nested beyond the limit is ever built.
        if (auto at = too_deep_at(data))
            return parse_failure(
                fmt::format("nesting deeper than {} levels at byte {}", BIDI_MESSAGE_MAX_DEPTH, *at));
        // Depth 1 with a key event means a member of the outermost object; returning false drops
        // that member with its value. An event such as {"type":"event","method":"x","params":{}}
        // is reduced to {"type":"event"}, while keys inside "result" lie deeper and are all kept.
        const json::parser_callback_t keep_read_members = [](int depth, json::parse_event_t event, json& parsed) {
            if (depth == 1 && event == json::parse_event_t::key && parsed.is_string())
                return read_member(parsed.get_ref<const std::string&>());
            return true;
        };
        return json::parse(data, keep_read_members);
    } catch (const std::exception& e) {
        // parse_error for bad syntax, out_of_range for numbers such as
        // 1e400, bad_alloc: each ends the command with its reason.
        return parse_failure(e.what());
    } catch (...) {
        return parse_failure("unknown error");
    }
}

std::optional<Result<json>> settle_bidi_message(bool text, std::string_view data, std::uint64_t id,
                                                std::string_view method, std::size_t max_bytes) noexcept {
    try {
        auto value = decode_bidi_message(text, data, max_bytes);
        // A frame that cannot be decoded ends the command even if it was an event, because its id
        // cannot be read.
        if (!value) return Result<json>(std::move(value).error());
        return settle_bidi_response(*value, id, method);
    } catch (const std::exception& e) {
        return Result<json>(parse_failure(e.what()));
    } catch (...) {
        return Result<json>(parse_failure("unknown error"));
    }
}

Result<std::string> top_level_context_id(const json& tree) {
    if (!tree.is_object()) return Error("browsingContext.getTree response missing contexts");
    auto contexts = tree.find("contexts");
    if (contexts == tree.end() || !contexts->is_array())
        return Error("browsingContext.getTree response missing contexts");
    // Must precede front(), which is undefined on an empty array.
    if (contexts->empty()) return Error("no browsing contexts returned by Firefox");
    const auto& first = contexts->front();
    if (!first.is_object()) return Error("top-level context missing context id");
    auto context = first.find("context");
    if (context == first.end() || !context->is_string()) return Error("top-level context missing context id");
    return context->get<std::string>();
}

// With "wait" set to "complete", the browser answers only after the page has loaded, so the
// response itself marks the end of loading.
json navigate_params(const std::string& context_id, const std::string& url) {
    return {{"context", context_id}, {"url", url}, {"wait", "complete"}};
}

json wait_for_load_params(const std::string& context_id) {
    // Makes the browser hold its response until the promise settles; without it the answer would
    // come back at once with the promise still pending.
    return {{"awaitPromise", true},
            {"expression", WAIT_FOR_LOAD_EXPRESSION},
            {"target", {{"context", context_id}}}};
}

// A maxDepth of 0 leaves child contexts such as iframes out of the tree.
json context_tree_params(const std::string& context_id) { return {{"maxDepth", 0}, {"root", context_id}}; }

// The double braces make an object with one member; a single pair would make the array
// ["maxDepth", 0].
json top_level_tree_params() { return {{"maxDepth", 0}}; }

json close_context_params(const std::string& context_id) { return {{"context", context_id}}; }

// Unlike top_level_context_id, this reports no errors: a malformed tree gives an empty list, just
// as a tree without contexts does.
std::vector<TopLevelContext> top_level_contexts(const json& tree) {
    std::vector<TopLevelContext> out;
    if (!tree.is_object()) return out;
    const auto contexts = tree.find("contexts");
    if (contexts == tree.end() || !contexts->is_array()) return out;
    for (const auto& entry : *contexts) {
        if (!entry.is_object()) continue;
        const auto id = entry.find("context");
        if (id == entry.end() || !id->is_string()) continue;
        const auto url = entry.find("url");
        out.push_back({id->get<std::string>(), url != entry.end() && url->is_string() ? url->get<std::string>() : ""});
    }
    return out;
}

// Takes the command's result, in which the evaluated value sits under a second "result". A script
// that threw has no such member and gives nullopt, whereas an empty string is returned as a value.
std::optional<std::string> evaluated_string(const json& result) {
    if (!result.is_object()) return std::nullopt;
    const auto remote = result.find("result");
    if (remote == result.end() || !remote->is_object()) return std::nullopt;
    const auto value = remote->find("value");
    if (value == remote->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

json document_uri_params(const std::string& context_id) {
    return {{"awaitPromise", false},
            {"expression", "document.documentURI"},
            {"target", {{"context", context_id}, {"sandbox", PROBE_SANDBOX}}}};
}

json set_attribute_params(const std::string& context_id, const std::string& element_id, const std::string& attribute,
                          const std::string& value) {
    auto string_value = [](const std::string& text) { return json{{"type", "string"}, {"value", text}}; };
    return {{"arguments", json::array({string_value(element_id), string_value(attribute), string_value(value)})},
            {"awaitPromise", false},
            {"functionDeclaration", SET_ATTRIBUTE_FUNCTION},
            {"target", {{"context", context_id}}}};
}

}  // namespace ruzurizura
