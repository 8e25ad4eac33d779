/*
 * Keeps one URL in a small JSON file between runs and reads the environment settings that go with
 * it. decode_saved_page is the gate on reading; save() applies the same page rule and size limit
 * before it writes, so a page that load() would turn down does not reach the file. in_file_ links
 * the two directions: a successful load or write sets it, and save() returns early when it equals
 * the new URL.
 */
#include "server/saved_page.hpp"

#include <cstring>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log.hpp"
#include "browser/page_rules.hpp"
#include "device/regular_file.hpp"
#include "text.hpp"

namespace ruzurizura {
namespace {

using kiosk_runtime::Error;
using kiosk_runtime::Result;

const auto saved_page_log = kiosk_runtime::log::module_logger("ruzurizura::saved_page");

constexpr std::string_view URL_KEY = "display_url";

}  // namespace

std::filesystem::path state_directory(const char* state_directory_variable) {
    // A null pointer must not reach string_view, which would read its length through it.
    const std::string_view value = state_directory_variable ? state_directory_variable : "";
    // Without a ':' find gives npos and substr takes the whole value. "/a:/b" gives "/a", while
    // ":/b" gives an empty first entry and so the default folder.
    const std::string_view first = value.substr(0, value.find(':'));
    return std::filesystem::path(first.empty() ? DEFAULT_STATE_DIRECTORY : first);
}

OfflineStartSettings offline_start_settings(const std::function<const char*(const char*)>& lookup) {
    OfflineStartSettings settings;
    settings.file = state_directory(lookup("STATE_DIRECTORY")) / SAVED_PAGE_FILE_NAME;
    if (const char* on = lookup("KIOSK_OFFLINE_START"); on && std::strcmp(on, "0") == 0) settings.enabled = false;
    if (const char* delay = lookup("KIOSK_OFFLINE_START_DELAY_MS")) {
        if (const auto ms = kiosk_runtime::parse_number<unsigned long>(delay))
            settings.delay = std::chrono::milliseconds(*ms);
    }
    return settings;
}

std::string encode_saved_page(std::string_view url) {
    return nlohmann::json{{URL_KEY, std::string(url)}}.dump() + "\n";
}

Result<std::string> decode_saved_page(std::string_view content, const std::filesystem::path& content_folder) {
    // With the last argument false, a syntax error yields a discarded value instead of an
    // exception, so that has to be tested before anything else is asked of json.
    const auto json = nlohmann::json::parse(content, nullptr, false);
    if (json.is_discarded()) return Error("not JSON");
    if (!json.is_object()) return Error("not a JSON object");
    const auto url = json.find(URL_KEY);
    if (url == json.end() || !url->is_string()) return Error("no display_url string in it");
    const auto& text = url->get_ref<const std::string&>();
    if (text.empty()) return Error("display_url is empty");
    if (const auto refusal = page_refusal(judge_page(text, content_folder)))
        return Error("refusing " + std::string(*refusal));
    return text;
}

std::optional<std::string> SavedPage::load() {
    auto read = read_regular_file(file_, SAVED_PAGE_MAX_BYTES);
    if (std::holds_alternative<MissingFile>(read)) return std::nullopt;
    std::string reason;
    if (auto* refused = std::get_if<RefusedFile>(&read)) {
        reason = std::move(refused->reason);
    } else {
        auto url = decode_saved_page(std::get<std::string>(read), content_folder_);
        if (url) {
            // Copied before the next line moves the string out of url.
            in_file_ = *url;
            return std::move(url).value();
        }
        reason = url.error().text();
    }
    KLOG_WARN(saved_page_log, "not using the saved page {}: {}", file_.string(), reason);
    return std::nullopt;
}

void SavedPage::save(const std::string& url) {
    // Such a page would be refused when read back.
    if (in_file_ == url || url.empty() || page_refusal(judge_page(url, content_folder_))) return;
    const std::string content = encode_saved_page(url);
    // A file that load() would refuse is not written at all.
    auto replaced = content.size() <= SAVED_PAGE_MAX_BYTES
                        ? replace_file(file_, content)
                        : kiosk_runtime::Status(Error(fmt::format("the page takes {} bytes, more than the {} a saved page may",
                                                                  content.size(), SAVED_PAGE_MAX_BYTES)));
    if (!replaced) {
        // Tried again at every save, said once.
        if (failed_ != url)
            KLOG_WARN(saved_page_log, "failed to save the page to {}: {}", file_.string(), replaced.error().text());
        // in_file_ keeps its old value here, so the next save() of the same URL does not return
        // early and tries the write again.
        failed_ = url;
        return;
    }
    failed_.reset();
    in_file_ = url;
}

}  // namespace ruzurizura
