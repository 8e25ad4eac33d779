// The browser control task's reading of replies, as a whole: the frames
// the browser sends are offered, in order, to the commands the task sends
// in order (setting up a session, showing a page, a watchdog check with the
// windows it closes, the check whether a slow page is held, a screenshot,
// ending the session), each settled as the client settles it and its
// result read by the reader the task uses. Whatever the frames, nothing may
// crash, assert or throw; a command either fails with one of its
// documented errors or yields what an independent reading of its result
// finds.
//
// Input: one byte of settings (bit 0: text frames, bit 1: the page to show
// is one of the browser's own), then the frames, one per line. A frame
// that is not the answer to the command in flight is skipped, as the
// client skips it; a command that fails, or whose answer never comes, is
// passed over for the next one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base64.hpp"
#include "browser/bidi_message.hpp"
#include "browser/bidi_replies.hpp"
#include "browser/page_rules.hpp"

namespace {

using nlohmann::json;

void check(bool ok) {
    if (!ok) std::abort();
}

// Up to this many windows beside the page are closed in one check.
constexpr std::size_t MAX_CLOSED = 4;

class Frames {
public:
    Frames(bool text, std::string_view data) : text_(text), data_(data) {}

    // The answer to command `id`, if a frame brings it.
    std::optional<kiosk_runtime::Result<json>> answer(std::uint64_t id, std::string_view method) {
        while (!data_.empty()) {
            const auto end = data_.find('\n');
            const auto frame = data_.substr(0, end);
            data_ = end == std::string_view::npos ? std::string_view{} : data_.substr(end + 1);
            if (auto settled = ruzurizura::settle_bidi_message(text_, frame, id, method)) return settled;
        }
        return std::nullopt;
    }

private:
    bool text_;
    std::string_view data_;
};

// The members of a result as a plain walk reads them, with at() and no
// readers of the daemon's own: the independent view each reader must agree
// with.
const json* member(const json& value, const char* key) {
    if (!value.is_object() || !value.contains(key)) return nullptr;
    return &value.at(key);
}

std::string string_or_empty(const json* value) { return value && value->is_string() ? value->get<std::string>() : ""; }

// The entries of a getTree result that name a context with a string id.
std::vector<std::pair<std::string, std::string>> listed_contexts(const json& tree) {
    std::vector<std::pair<std::string, std::string>> out;
    const json* contexts = member(tree, "contexts");
    if (!contexts || !contexts->is_array()) return out;
    for (std::size_t i = 0; i < contexts->size(); ++i) {
        const json& entry = contexts->at(i);
        const json* id = member(entry, "context");
        if (id && id->is_string()) out.emplace_back(id->get<std::string>(), string_or_empty(member(entry, "url")));
    }
    return out;
}

void check_session_context(const json& tree, const kiosk_runtime::Result<ruzurizura::TopLevelContext>& read) {
    const json* contexts = member(tree, "contexts");
    const json* first = contexts && contexts->is_array() && !contexts->empty() ? &contexts->at(0) : nullptr;
    const json* id = first ? member(*first, "context") : nullptr;
    if (!read) {
        const auto& text = read.error().text();
        check(text == "browsingContext.getTree response missing contexts" ||
              text == "no browsing contexts returned by Firefox" || text == "top-level context missing context id");
        check(!id || !id->is_string());
        return;
    }
    check(id && id->is_string() && read->id == id->get<std::string>());
    check(read->url == string_or_empty(member(*first, "url")));
}

void check_document_uri(const json& result, const kiosk_runtime::Result<std::string>& read) {
    const json* remote = member(result, "result");
    const json* value = remote ? member(*remote, "value") : nullptr;
    if (!read) {
        check(read.error().text() == "the document's URI is not a string");
        check(!value || !value->is_string());
        return;
    }
    check(value && value->is_string() && *read == value->get<std::string>());
}

void check_screenshot(const json& result, const kiosk_runtime::Result<std::string>& read) {
    const json* data = member(result, "data");
    if (!read) {
        const auto& text = read.error().text();
        check(text == "screenshot result has no data" || text == "screenshot data is not base64" ||
              text == "screenshot is not a PNG");
        if (text == "screenshot result has no data") check(!data || !data->is_string());
        return;
    }
    check(data && data->is_string());
    check(read->starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)));
    check(ruzurizura::base64_encode(*read) == data->get<std::string>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool text = data[0] & 1;
    const std::string page = data[0] & 2 ? "about:blank" : "http://a/";
    Frames frames(text, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    std::uint64_t next_id = 1;
    const auto send = [&](std::string_view method) { return frames.answer(next_id++, method); };

    // Setting up: session.new is settled and nothing of it read; then the
    // context to work in.
    (void)send("session.new");
    std::string context_id = "top";
    std::string url_at_connect;
    if (auto tree = send("browsingContext.getTree"); tree && *tree) {
        const auto read = ruzurizura::read_session_context(**tree);
        check_session_context(**tree, read);
        if (read) {
            context_id = read->id;
            url_at_connect = read->url;
        }
    }

    // Showing the page: the document is read first when the browser opened
    // with it; the navigation's result is not read.
    if (ruzurizura::same_page_url(url_at_connect, page)) {
        if (auto result = send("script.evaluate"); result && *result)
            check_document_uri(**result, ruzurizura::read_document_uri(**result));
    }
    (void)send("browsingContext.navigate");

    // A watchdog check: every top-level context, the windows beside the
    // page closed, then the document's URI.
    if (auto tree = send("browsingContext.getTree"); tree && *tree) {
        const auto shown = ruzurizura::read_shown_contexts(**tree, context_id);
        const auto listed = listed_contexts(**tree);
        std::size_t own = 0;
        for (const auto& [id, url] : listed) {
            if (id != context_id) continue;
            if (own++ == 0) check(shown.shown && *shown.shown == url);
        }
        check((own > 0) == shown.shown.has_value());
        check(shown.beside.size() + own == listed.size());
        for (const auto& other : shown.beside) check(other.id != context_id);
        for (std::size_t i = 0; i < shown.beside.size() && i < MAX_CLOSED; ++i) (void)send("browsingContext.close");
        const auto lost = ruzurizura::why_tab_lost(shown.shown, page);
        check(lost.has_value() == (!shown.shown || ruzurizura::is_browser_error_page(*shown.shown) ||
                                   ruzurizura::is_browser_page_instead(*shown.shown, page)));
        if (!lost) {
            if (auto result = send("script.evaluate"); result && *result) {
                const auto document = ruzurizura::read_document_uri(**result);
                check_document_uri(**result, document);
                if (document) check(ruzurizura::why_document_lost(*document).has_value() ==
                                    ruzurizura::is_browser_error_page(*document));
            }
        }
    }

    // Whether a page that did not finish loading is held all the same.
    if (auto tree = send("browsingContext.getTree"); tree && *tree) {
        const auto listed = listed_contexts(**tree);
        check(ruzurizura::tree_holds(**tree, context_id, page) ==
              (!listed.empty() && listed.front().first == context_id &&
               ruzurizura::same_page_url(listed.front().second, page)));
    }

    if (auto result = send("browsingContext.captureScreenshot"); result && *result)
        check_screenshot(**result, ruzurizura::decode_screenshot_result(**result));
    (void)send("session.end");
    return 0;
}
