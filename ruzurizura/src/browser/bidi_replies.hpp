// What each browser operation takes from the result of its command, as
// plain functions of the reply's JSON: the control task and the client call
// them, the fuzzer feeds them replies of every shape. A result an operation
// cannot use is an error, which fails the operation like any other failure;
// none of them throws or asserts, whatever the value.
//
// Commands whose result is not read (session.new, session.end,
// browsingContext.navigate, browsingContext.close, the wait for a page's
// load, setting an attribute) have no reader: their answer counts as it
// settles (bidi_message.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/bidi_message.hpp"
#include "error.hpp"

namespace ruzurizura {

// The `browsingContext.getTree` result read when a session is set up: the
// first context listed, which must have a string id, and the URL it holds
// (empty when it names none).
kiosk_runtime::Result<TopLevelContext> read_session_context(const nlohmann::json& tree);

// The `script.evaluate` result of document.documentURI: the URI, or the
// error "the document's URI is not a string".
kiosk_runtime::Result<std::string> read_document_uri(const nlohmann::json& result);

// The bytes of a `browsingContext.captureScreenshot` result: its "data"
// member decoded from base64, refused unless it is a PNG.
kiosk_runtime::Result<std::string> decode_screenshot_result(const nlohmann::json& result);

// What a watchdog check learns from a `browsingContext.getTree` result of
// every top-level context: the URL the kiosk's own context shows (none when
// it is not listed), and every other context, a window or tab beside it.
struct ShownContexts {
    std::optional<std::string> shown;
    std::vector<TopLevelContext> beside;
};
ShownContexts read_shown_contexts(const nlohmann::json& tree, std::string_view context_id);

// Why the watchdog takes the page for lost from the URL its tab shows: the
// tab is gone, or it shows the browser's crash or error page or one of the
// browser's own pages in place of `to_show`. None when the tab is fine.
std::optional<std::string> why_tab_lost(const std::optional<std::string>& shown, std::string_view to_show);
// The same from the tab's document URI: the browser's error page shown
// under the page's URL.
std::optional<std::string> why_document_lost(std::string_view document);

// Whether a `browsingContext.getTree` result for the kiosk's context alone
// says it holds `url`.
bool tree_holds(const nlohmann::json& tree, std::string_view context_id, std::string_view url);

}  // namespace ruzurizura
