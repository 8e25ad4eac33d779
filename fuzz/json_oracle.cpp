#include "json_oracle.hpp"

#include <cstddef>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

// Boost.JSON's compiled part, built once into each fuzz target that links
// this file.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

namespace json_oracle {
namespace {

// The parser recurses once per level: in the sanitized fuzz build 16,000
// levels fit the default 8 MiB stack and 32,000 overflow it, so the oracle
// stops at half the depth known to fit.
constexpr std::size_t MAX_DEPTH = 8192;

// Takes every event: only the parser's verdict counts.
struct Handler {
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;
    using error_code = boost::json::error_code;
    using string_view = boost::json::string_view;
    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t, error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t, error_code&) { return true; }
    bool on_string_part(string_view, std::size_t, error_code&) { return true; }
    bool on_string(string_view, std::size_t, error_code&) { return true; }
    bool on_key_part(string_view, std::size_t, error_code&) { return true; }
    bool on_key(string_view, std::size_t, error_code&) { return true; }
    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, string_view, error_code&) { return true; }
    bool on_uint64(std::uint64_t, string_view, error_code&) { return true; }
    bool on_double(double, string_view, error_code&) { return true; }
    bool on_bool(bool, error_code&) { return true; }
    bool on_null(error_code&) { return true; }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace

// Boost.JSON stops at an exponent beyond 32 bits without reading on. The
// grammar does not care how long an exponent's digits are, so such a run of
// digits is read as "0" and the text read again from the start.
bool is_json(std::string_view bytes) {
    // RFC 8259 lets a reader skip a leading byte-order mark; the daemon's
    // reader does, Boost.JSON does not.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    std::string text(bytes);
    boost::json::parse_options options;
    options.max_depth = MAX_DEPTH;
    for (;;) {
        boost::json::basic_parser<Handler> parser(options);
        boost::json::error_code error;
        const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
        if (error == boost::json::error::too_deep) return true;
        if (error != boost::json::error::exponent_overflow) return !error && parser.done() && used == text.size();
        // The parser stopped inside the exponent's digits: find where they
        // start and end.
        std::size_t first = std::min(used, text.size());
        while (first > 0 && std::isdigit(static_cast<unsigned char>(text[first - 1]))) --first;
        std::size_t last = first;
        while (last < text.size() && std::isdigit(static_cast<unsigned char>(text[last]))) ++last;
        if (last - first < 2) return false;  // nothing to shorten: not the case this reads again
        text.replace(first, last - first, "0");
    }
}

}  // namespace json_oracle
