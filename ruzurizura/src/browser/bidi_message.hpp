// The WebDriver BiDi messages as bytes: what the client writes, and what an
// incoming frame means for the command in flight. No sockets here, so the
// rules are tested and fuzzed on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace ruzurizura {

// The largest message read, but for the answer to a screenshot.
inline constexpr std::size_t BIDI_MESSAGE_MAX_BYTES = 16 * 1024 * 1024;
// The largest screen a kiosk drives: a Raspberry Pi 4 drives up to 4K.
inline constexpr std::size_t SCREEN_MAX_WIDTH = 3840;
inline constexpr std::size_t SCREEN_MAX_HEIGHT = 2160;
// The largest answer to browsingContext.captureScreenshot of that screen:
// a PNG that did not compress at all (8-bit RGBA, a filter byte a row,
// deflate's stored blocks of at most 65,535 bytes with 5 bytes each), with a
// megabyte for its chunks and header, in base64, and 4 KiB for the JSON
// around it: about 45 MB. A capture of a 4K screen showing photographs
// comes to about 37 MiB. While such an answer is read the daemon holds it
// about twice (the frame, then its text) and then its decoded bytes: up to
// about 130 MB for a moment, against about 40 MB for an answer at the
// general limit.
inline constexpr std::size_t SCREENSHOT_PNG_MAX_BYTES = [] {
    const std::size_t raw = SCREEN_MAX_HEIGHT * (1 + SCREEN_MAX_WIDTH * 4);
    return raw + (raw / 65535 + 1) * 5 + 1024 * 1024;
}();
inline constexpr std::size_t SCREENSHOT_MESSAGE_MAX_BYTES = (SCREENSHOT_PNG_MAX_BYTES + 2) / 3 * 4 + 4096;
// The deepest nesting of arrays and objects accepted in one message; the
// protocol's own messages stay far below it.
inline constexpr std::size_t BIDI_MESSAGE_MAX_DEPTH = 64;

// One command as it goes on the wire: compact JSON, keys in ascending byte
// order at every depth, non-ASCII written as UTF-8.
std::string encode_bidi_command(std::uint64_t id, std::string_view method, const nlohmann::json& params);

// Decides what an incoming JSON value means for the command `id`/`method`
// in flight: nullopt when it is not that command's response (events, late
// responses, foreign ids), otherwise the command's result or error.
std::optional<kiosk_runtime::Result<nlohmann::json>> settle_bidi_response(const nlohmann::json& message,
                                                                        std::uint64_t id, std::string_view method);

// The payload of one text (`text`) or binary frame as a JSON value, of
// which only the members a response is read by are kept. Errors:
// "received non-UTF8 binary BiDi message" (cause "invalid UTF-8 at byte N")
// and "failed to parse BiDi JSON message" with the cause (not JSON, a
// number out of range, nesting deeper than BIDI_MESSAGE_MAX_DEPTH, more
// than `max_bytes`). Never throws.
kiosk_runtime::Result<nlohmann::json> decode_bidi_message(bool text, std::string_view data,
                                                         std::size_t max_bytes = BIDI_MESSAGE_MAX_BYTES) noexcept;

// decode_bidi_message, then settle_bidi_response: nullopt when the frame is
// not the command's response, else its result or the error that ends the
// command. Never throws.
std::optional<kiosk_runtime::Result<nlohmann::json>> settle_bidi_message(
    bool text, std::string_view data, std::uint64_t id, std::string_view method,
    std::size_t max_bytes = BIDI_MESSAGE_MAX_BYTES) noexcept;

// The id of the top-level browsing context in a `browsingContext.getTree`
// result; only the first context is looked at.
kiosk_runtime::Result<std::string> top_level_context_id(const nlohmann::json& tree);

nlohmann::json navigate_params(const std::string& context_id, const std::string& url);
// script.evaluate in the top-level context that settles once its document
// has loaded.
nlohmann::json wait_for_load_params(const std::string& context_id);
// browsingContext.getTree for the top-level context alone (its URL).
nlohmann::json context_tree_params(const std::string& context_id);
// browsingContext.getTree for every top-level context: each tab of each
// window.
nlohmann::json top_level_tree_params();
nlohmann::json close_context_params(const std::string& context_id);

struct TopLevelContext {
    std::string id;
    std::string url;
};
// The top-level contexts of a `browsingContext.getTree` result, in order;
// an entry without a string id is skipped, one without a string URL has
// an empty URL.
std::vector<TopLevelContext> top_level_contexts(const nlohmann::json& tree);
// The string a `script.evaluate` result holds ({"result": {"value": "…"}});
// none for any other shape.
std::optional<std::string> evaluated_string(const nlohmann::json& result);
// The sandbox realm in which the document's URI is read: the page's own
// script cannot redefine what it sees there (document.documentURI to look
// healthy, say), and the browser creates it at the first use.
inline constexpr std::string_view PROBE_SANDBOX = "ruzurizura-probe";
// script.evaluate of document.documentURI in the top-level context, in the
// PROBE_SANDBOX realm.
nlohmann::json document_uri_params(const std::string& context_id);
nlohmann::json set_attribute_params(const std::string& context_id, const std::string& element_id,
                                    const std::string& attribute, const std::string& value);

}  // namespace ruzurizura
