#include "server/dom_change_rules.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "browser/page_rules.hpp"
#include "text.hpp"

namespace ruzurizura {
namespace {

// Attributes whose value is one URL, by their lower-case (local) name:
// HTML's and SVG's, the old ones browsers still read, and an SVG
// animation's values, which can set another attribute to a URL.
constexpr std::array<std::string_view, 21> URL_ATTRIBUTES = {
    "href",    "src",     "action", "formaction", "data",     "poster",  "background",
    "codebase", "cite",   "longdesc", "usemap",   "lowsrc",   "dynsrc",  "manifest",
    "icon",    "profile", "classid", "xml:base",   "to",       "from",    "by",
};
// Attributes whose value is a list of URLs (with descriptors beside them).
constexpr std::array<std::string_view, 5> URL_LIST_ATTRIBUTES = {"srcset", "imagesrcset", "ping", "archive",
                                                                 "values"};

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// `url` as the URL parser reads it: without leading and trailing C0
// controls and spaces, and without tabs and line breaks anywhere.
std::string url_as_read(std::string_view url) {
    const auto is_edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!url.empty() && is_edge(url.front())) url.remove_prefix(1);
    while (!url.empty() && is_edge(url.back())) url.remove_suffix(1);
    std::string read;
    for (char c : url) {
        if (c != '\t' && c != '\n' && c != '\r') read += c;
    }
    return read;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_ascii_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_blank(text.back())) text.remove_suffix(1);
    return text;
}

// The media types a data: URL may carry without a document or script in
// it: none given (plain text), plain text, CSS, images other than SVG,
// audio, video and fonts. Anything else, a type a browser does not know
// included, is taken to carry script.
bool is_inert_data_type(std::string_view type) {
    if (type.empty() || type == "text/plain" || type == "text/css") return true;
    const auto slash = type.find('/');
    if (slash == std::string_view::npos) return false;
    const auto top = type.substr(0, slash);
    const auto sub = type.substr(slash + 1);
    const bool plain_name = !sub.empty() && std::all_of(sub.begin(), sub.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == '+';
    });
    if (!plain_name || sub.find("svg") != std::string_view::npos || sub.find("xml") != std::string_view::npos) {
        return false;
    }
    return top == "image" || top == "audio" || top == "video" || top == "font";
}

// Whether `url`, read as a browser reads it, runs script where it is shown.
bool is_script_bearing_url(std::string_view url) {
    const std::string read = url_as_read(url);
    const auto colon = read.find(':');
    if (colon == std::string::npos) return false;  // a relative URL
    const std::string scheme = scheme_as_read(read);
    if (scheme == "javascript" || scheme == "vbscript") return true;
    if (scheme != "data") return false;
    std::string_view type = std::string_view(read).substr(colon + 1);
    type = type.substr(0, type.find(','));
    type = type.substr(0, type.find(';'));
    return !is_inert_data_type(kiosk_runtime::ascii_lowercase(trim_blanks(type)));
}

// Whether any URL of a list (separated by blanks, commas or semicolons,
// descriptors beside them) runs script. A data: URL cut at its own comma
// or semicolon keeps its scheme and type in its first piece.
bool list_holds_script_url(std::string_view list) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size() && !is_ascii_blank(list[i]) && list[i] != ',' && list[i] != ';') continue;
        if (i > start && is_script_bearing_url(list.substr(start, i - start))) return true;
        start = i + 1;
    }
    return false;
}

// The URL of a refresh ("5; url=…", "5, '…'", "0;…"), as the browser
// takes it from a <meta http-equiv="refresh"> element's "content";
// nothing when the value is no refresh.
std::string_view refresh_url(std::string_view content) {
    content = trim_blanks(content);
    const auto is_time = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    if (content.empty() || !is_time(content.front())) return {};
    while (!content.empty() && is_time(content.front())) content.remove_prefix(1);
    content = trim_blanks(content);
    if (!content.empty() && (content.front() == ';' || content.front() == ',')) content.remove_prefix(1);
    content = trim_blanks(content);
    if (content.size() >= 3 && kiosk_runtime::ascii_lowercase(content.substr(0, 3)) == "url") {
        auto rest = trim_blanks(content.substr(3));
        if (!rest.empty() && rest.front() == '=') content = trim_blanks(rest.substr(1));
    }
    if (!content.empty() && (content.front() == '\'' || content.front() == '"')) content.remove_prefix(1);
    return content;
}

bool is_one_of(std::string_view name, const auto& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool dom_change_runs_script(std::string_view attribute, std::string_view value) {
    const std::string name = kiosk_runtime::ascii_lowercase(attribute);
    const auto colon = name.rfind(':');
    const std::string_view local = colon == std::string::npos ? std::string_view(name) : std::string_view(name).substr(colon + 1);
    if (local.starts_with("on") || name.starts_with("on") || local == "srcdoc") return true;
    if (is_one_of(name, URL_ATTRIBUTES) || is_one_of(local, URL_ATTRIBUTES)) return is_script_bearing_url(value);
    if (is_one_of(local, URL_LIST_ATTRIBUTES)) return list_holds_script_url(value);
    if (local == "content") {
        const auto url = refresh_url(value);
        return !url.empty() && is_script_bearing_url(url);
    }
    return false;
}

}  // namespace ruzurizura
