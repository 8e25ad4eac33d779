#include "device/custom_config.hpp"

#include <cstdio>
#include <vector>

#include "text.hpp"

#include <nlohmann/json.hpp>

namespace ruzurizura {
namespace {

constexpr std::string_view KEY = "kiosk_server_dns";

// Walks the document without building it, so a hostile file (deep nesting,
// huge arrays) costs no more than a scan. Only the top-level
// "kiosk_server_dns" member is looked at.
class ConfigSax final : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return scalar(Kind::Null, {}); }
    bool boolean(bool) override { return scalar(Kind::Other, {}); }
    bool number_integer(number_integer_t) override { return scalar(Kind::Other, {}); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Other, {}); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other, {}); }
    bool string(string_t& val) override { return scalar(Kind::String, val); }
    bool binary(binary_t&) override { return scalar(Kind::Other, {}); }

    bool start_object(std::size_t) override {
        if (depth_ == 0) saw_object_ = true;
        if (!enter()) return false;
        return true;
    }
    bool key(string_t& val) override {
        member_is_key_ = depth_ == 1 && val == KEY;
        if (member_is_key_) {
            if (seen_key_) return fail(DUPLICATE_TEXT);
            seen_key_ = true;
        }
        return true;
    }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return fail(NOT_AN_OBJECT_TEXT);
        return enter();
    }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        return fail(std::string("not valid JSON: ") + e.what());
    }

    // Why the file is not valid, or nullopt.
    std::optional<std::string> failure() const {
        if (failed_) return reason_;
        if (!saw_object_) return std::string(NOT_AN_OBJECT_TEXT);
        return std::nullopt;
    }
    std::optional<std::string> value() const { return value_; }

private:
    enum class Kind { Null, String, Other };
    static constexpr std::string_view NOT_AN_OBJECT_TEXT = "not one JSON object";
    static constexpr std::string_view DUPLICATE_TEXT = "\"kiosk_server_dns\" given twice";
    static constexpr std::string_view WRONG_TYPE_TEXT = "\"kiosk_server_dns\" is neither a string nor null";

    bool scalar(Kind kind, const std::string& text) {
        if (depth_ == 0) return fail(NOT_AN_OBJECT_TEXT);
        if (depth_ == 1 && member_is_key_) {
            if (kind == Kind::Other) return fail(WRONG_TYPE_TEXT);
            if (kind == Kind::String) value_ = text;
            member_is_key_ = false;
        }
        return true;
    }
    bool enter() {
        if (depth_ == 1 && member_is_key_) return fail(WRONG_TYPE_TEXT);  // object or array as the value
        ++depth_;
        return true;
    }
    bool leave() {
        --depth_;
        if (depth_ == 1) member_is_key_ = false;
        return true;
    }
    bool fail(std::string_view reason) {
        if (!failed_) reason_ = std::string(reason);
        failed_ = true;
        return false;
    }

    std::size_t depth_ = 0;
    bool saw_object_ = false;
    bool member_is_key_ = false;
    bool seen_key_ = false;
    bool failed_ = false;
    std::string reason_;
    std::optional<std::string> value_;
};

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool has_non_white_space(std::string_view text) {
    char32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        const auto len = kiosk_runtime::decode_utf8(text, i, cp);
        if (len == 0) return true;
        if (!is_unicode_white_space(cp)) return true;
        i += len;
    }
    return false;
}

std::variant<CustomConfig, std::string> read_custom_config(std::string_view bytes) {
    if (auto bad = kiosk_runtime::find_invalid_utf8(bytes))
        return "not valid UTF-8 (byte " + std::to_string(*bad) + ")";
    // The JSON reader would skip a byte-order mark; the file format does not.
    if (bytes.starts_with("\xEF\xBB\xBF")) return std::string("starts with a UTF-8 byte-order mark");
    ConfigSax sax;
    try {
        (void)nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &sax, nlohmann::json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        return std::string("not valid JSON: ") + e.what();
    }
    if (auto failure = sax.failure()) return std::move(*failure);
    return CustomConfig{sax.value()};
}

std::optional<CustomConfig> parse_custom_config(std::string_view bytes) {
    auto read = read_custom_config(bytes);
    if (auto* config = std::get_if<CustomConfig>(&read)) return std::move(*config);
    return std::nullopt;
}

std::string format_mac(const std::array<std::uint8_t, 6>& mac) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return buf;
}

}  // namespace ruzurizura
