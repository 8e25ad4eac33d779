/*
 * Turns the JSON of browser replies into the few values the control task acts on, keeping no state
 * between calls. The readers check a value's shape before using it, so an unusable reply comes
 * back as an error, an empty optional or false. The two why_ functions then judge what was read:
 * an empty result means nothing is wrong, and a string is the reason to report.
 */
#include "browser/bidi_replies.hpp"

#include "base64.hpp"
#include "browser/page_rules.hpp"

namespace ruzurizura {

using kiosk_runtime::Error;
using kiosk_runtime::Result;
using nlohmann::json;

Result<TopLevelContext> read_session_context(const json& tree) {
    auto id = top_level_context_id(tree);
    if (!id) return std::move(id).error();
    // top_level_context_id has found an object with a string id first in
    // the array.
    const auto& first = tree.find("contexts")->front();
    const auto url = first.find("url");
    // The type test must precede get, which throws on a non-string such as a null url.
    return TopLevelContext{std::move(id).value(), url != first.end() && url->is_string() ? url->get<std::string>() : ""};
}

Result<std::string> read_document_uri(const json& result) {
    auto value = evaluated_string(result);
    if (!value) return Error("the document's URI is not a string");
    return std::move(*value);
}

Result<std::string> decode_screenshot_result(const json& result) {
    static constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};
    if (!result.is_object()) return Error("screenshot result has no data");
    const auto data = result.find("data");
    if (data == result.end() || !data->is_string()) return Error("screenshot result has no data");
    // get_ref borrows the string instead of copying a large image, and relies on the string check
    // above.
    auto png = base64_decode(data->get_ref<const std::string&>());
    if (!png) return Error("screenshot data is not base64");
    // Only the first eight bytes are compared; the rest of the image is not parsed.
    if (!png->starts_with(PNG_SIGNATURE)) return Error("screenshot is not a PNG");
    return std::move(*png);
}

ShownContexts read_shown_contexts(const json& tree, std::string_view context_id) {
    ShownContexts out;
    for (auto& context : top_level_contexts(tree)) {
        if (context.id == context_id) {
            // If the id is listed twice, the first URL wins. The repeat is still skipped, because
            // the watchdog closes whatever lands in beside.
            if (!out.shown) out.shown = std::move(context.url);
            continue;
        }
        out.beside.push_back(std::move(context));
    }
    return out;
}

std::optional<std::string> why_tab_lost(const std::optional<std::string>& shown, std::string_view to_show) {
    if (!shown) return "its tab is gone";
    if (is_browser_error_page(*shown) || is_browser_page_instead(*shown, to_show)) return "the browser shows " + *shown;
    return std::nullopt;
}

std::optional<std::string> why_document_lost(std::string_view document) {
    if (is_browser_error_page(document)) return "the browser shows " + std::string(document);
    return std::nullopt;
}

bool tree_holds(const json& tree, std::string_view context_id, std::string_view url) {
    const auto contexts = top_level_contexts(tree);
    // The empty test guards front(), and only the first context is compared.
    return !contexts.empty() && contexts.front().id == context_id && same_page_url(contexts.front().url, url);
}

}  // namespace ruzurizura
