#include "client_messages.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

namespace ruzurizura {
namespace {

// The position in this table is the number on the wire: 0 is UrlChange and 3 is Reboot.
// decode_command casts that number to the enum and to_string indexes by the enum, so the order
// here and the enumerators' values must agree.
constexpr std::array<std::string_view, 4> COMMAND_NAMES = {"UrlChange", "Restart", "Shutdown", "Reboot"};
constexpr std::array<std::string_view, 3> SECURITY_MODE_NAMES = {"MacAddress", "SignedCert", "Tpm"};
constexpr std::string_view EXPECTED_VARIANTS = "`UrlChange` or `DomChange`";

using Json = nlohmann::json;

// One JSON value's start as the parser reports it: a whole scalar, or the
// opening of an object or array whose contents follow as further events.
struct Token {
    enum class Type : std::uint8_t { Null, Boolean, Negative, Unsigned, Float, String, Object, Array };
    Type type;
    bool boolean = false;
    std::uint64_t number = 0;  // an Unsigned's value
    std::string_view text{};   // a String's value; a Negative's or Float's text as written
};

// "string", "map", ... for the value in a type error.
std::string_view describe(const Token& t) {
    switch (t.type) {
        case Token::Type::Null: return "null";
        case Token::Type::Boolean: return "boolean";
        case Token::Type::String: return "string";
        case Token::Type::Object: return "map";
        case Token::Type::Array: return "sequence";
        default: return "number";
    }
}

// The parser's account of a syntax error without its exception name, its
// position (given afresh from the body) and the bytes it last read: those
// are the server's bytes, not even sure to be UTF-8.
std::string syntax_message(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        const auto name_end = what.find("] ");
        if (name_end != std::string_view::npos) what.remove_prefix(name_end + 2);
    }
    if (what.starts_with("parse error")) {
        const auto colon = what.find(": ");
        if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    return std::string(what.substr(0, what.find("; last read: '")));
}

// " at line 2 column 17" for the point where the parser had read `read`
// bytes of the body (one past its end when the body ended early).
std::string position_text(std::string_view body, std::size_t read) {
    const std::string_view before = body.substr(0, std::min(read, body.size()));
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const auto last_break = before.rfind('\n');
    const std::size_t column = read - (last_break == std::string_view::npos ? 0 : last_break + 1);
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

class Decoder;

// A container being decoded: it gets the events between its opening and its
// end. Containers nobody reads get no frame; the decoder only counts them.
class Frame {
public:
    virtual ~Frame() = default;
    virtual bool key(Decoder& d, std::string_view key) = 0;
    // A member's value in an object, the next element in an array.
    virtual bool value(Decoder& d, const Token& t) = 0;
    virtual bool end(Decoder& d) = 0;
};

// Takes the JSON parser's events for one body and hands each to the
// innermost container being decoded. The parser keeps its nesting on the
// heap, one bit per level, and values nobody reads are only counted here, so
// no body, however deep, reaches the call stack. Every event handler returns
// false after recording the first error, which ends the parse at once.
class Decoder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;
    // Reads the body's one top-level value.
    using ReadBody = std::function<bool(Decoder&, const Token&)>;

    Decoder(std::string_view body, ReadBody read_body) : body_(body), read_body_(std::move(read_body)) {}

    bool null() { return value({.type = Token::Type::Null}); }
    bool boolean(bool b) { return value({.type = Token::Type::Boolean, .boolean = b}); }
    // Integers written with a minus sign; the parser's integers have neither
    // leading zeros nor a plus sign, so their text follows from the value.
    bool number_integer(number_integer_t n) {
        if (skipping_ > 0) return true;
        negative_text_ = "-" + std::to_string(0 - static_cast<std::uint64_t>(n));
        return value({.type = Token::Type::Negative, .text = negative_text_});
    }
    bool number_unsigned(number_unsigned_t n) { return value({.type = Token::Type::Unsigned, .number = n}); }
    // Fractions, exponents, and integers past 64 bits, with their text.
    bool number_float(number_float_t, const string_t& text) { return value({.type = Token::Type::Float, .text = text}); }
    bool string(string_t& s) { return value({.type = Token::Type::String, .text = s}); }
    bool binary(binary_t&) { return fail("binary value"); }  // only in binary formats, never in JSON text
    bool start_object(std::size_t) { return open(Token::Type::Object); }
    bool start_array(std::size_t) { return open(Token::Type::Array); }
    bool key(string_t& k) { return skipping_ > 0 || frames_.back()->key(*this, k); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t read, const std::string&, const nlohmann::detail::exception& e) {
        return fail(syntax_message(e.what()) + position_text(body_, read));
    }

    void push(std::unique_ptr<Frame> frame) { frames_.push_back(std::move(frame)); }
    // Lets the value that starts with `t` pass unread.
    void skip(const Token& t) {
        if (t.type == Token::Type::Object || t.type == Token::Type::Array) skipping_ = 1;
    }
    bool fail(std::string message) {
        if (!error_) error_ = std::move(message);
        return false;
    }
    bool type_error(const Token& t, std::string_view expected) {
        return fail("invalid type: " + std::string(describe(t)) + ", expected " + std::string(expected));
    }
    Error take_error() { return Error(error_.value_or("invalid JSON")); }

private:
    bool value(const Token& t) {
        if (skipping_ > 0) return true;
        if (frames_.empty()) return read_body_(*this, t);
        return frames_.back()->value(*this, t);
    }
    bool open(Token::Type type) {
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        return value({.type = type});
    }
    bool close() {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        const bool ok = frames_.back()->end(*this);
        frames_.pop_back();
        return ok;
    }

    std::string_view body_;
    ReadBody read_body_;
    std::vector<std::unique_ptr<Frame>> frames_;
    std::size_t skipping_ = 0;  // open containers inside a value nobody reads
    std::string negative_text_;
    // Empty until something fails; once set it stays as it is.
    std::optional<std::string> error_;
};

bool read_bool(Decoder& d, const Token& t, bool& out) {
    if (t.type != Token::Type::Boolean) return d.type_error(t, "a boolean");
    out = t.boolean;
    return true;
}

bool read_string(Decoder& d, const Token& t, std::string& out) {
    if (t.type != Token::Type::String) return d.type_error(t, "a string");
    out.assign(t.text);
    return true;
}

// An integer code: a JSON integer without fraction or exponent that fits
// 64 unsigned bits, looked up in a table of `count` values.
bool read_code(Decoder& d, const Token& t, std::size_t count, std::size_t& out) {
    switch (t.type) {
        case Token::Type::Unsigned:
            if (t.number >= count) return d.fail("invalid enum value");
            out = static_cast<std::size_t>(t.number);
            return true;
        case Token::Type::Negative:
        case Token::Type::Float: {
            const std::string text(t.text);
            if (text.starts_with('-')) return d.fail("invalid value: `" + text + "`, expected an unsigned integer");
            if (text.find_first_not_of("0123456789") == std::string::npos)
                return d.fail("number `" + text + "` out of range for an unsigned 64-bit integer");
            return d.fail("invalid type: floating point `" + text + "`, expected an unsigned integer");
        }
        default: return d.type_error(t, "an unsigned integer");
    }
}

bool read_command(Decoder& d, const Token& t, std::optional<DeviceCommand>& out) {
    if (t.type == Token::Type::Null) {
        out.reset();
        return true;
    }
    std::size_t code;
    if (!read_code(d, t, COMMAND_NAMES.size(), code)) return false;
    out = static_cast<DeviceCommand>(code);
    return true;
}

bool read_security_mode(Decoder& d, const Token& t, SecurityMode& out) {
    std::size_t code;
    if (!read_code(d, t, SECURITY_MODE_NAMES.size(), code)) return false;
    out = static_cast<SecurityMode>(code);
    return true;
}

// Only `true` asks for a screenshot; any other value is read past, as the
// member was before the daemon knew it.
bool read_screenshot(Decoder& d, const Token& t, bool& out) {
    out = t.type == Token::Type::Boolean && t.boolean;
    d.skip(t);
    return true;
}

// One record's members, in declaration order: each knows its key, whether
// it may be left out, and how to read its value into the record.
template <class Record>
struct Field {
    std::string_view key;
    bool required;
    bool (*read)(Decoder&, const Token&, Record&);
    // Later additions to a reply are named members only: the array form
    // keeps the members it had, so replies of existing servers still fit.
    bool positional = true;
};

// A record as an object (members in any order, unknown ones skipped) or as
// an array of every positional member's value in declaration order.
template <class Record, std::size_t N>
class RecordFrame final : public Frame {
public:
    RecordFrame(const std::array<Field<Record>, N>& fields, std::string_view name, bool array_form, Record& out)
        : fields_(fields), name_(name), array_form_(array_form), out_(out) {}

    bool key(Decoder& d, std::string_view key) override {
        const auto known = std::find_if(fields_.begin(), fields_.end(), [&](const Field<Record>& f) { return f.key == key; });
        member_ = static_cast<std::size_t>(known - fields_.begin());
        if (member_ == N) return true;
        if (seen_[member_]) return d.fail("duplicate field `" + std::string(key) + "`");
        seen_[member_] = true;
        return true;
    }

    bool value(Decoder& d, const Token& t) override {
        if (array_form_) {
            if (member_ == positional_count()) return d.fail("trailing characters in array");
            return fields_[member_++].read(d, t, out_);
        }
        if (member_ == N) {
            d.skip(t);
            return true;
        }
        return fields_[member_].read(d, t, out_);
    }

    bool end(Decoder& d) override {
        if (array_form_) {
            if (member_ == positional_count()) return true;
            return d.fail("invalid length " + std::to_string(member_) + ", expected " + std::string(name_) + " with " +
                          std::to_string(positional_count()) + " elements");
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (fields_[i].required && !seen_[i]) return d.fail("missing field `" + std::string(fields_[i].key) + "`");
        }
        return true;
    }

private:
    std::size_t positional_count() const {
        return static_cast<std::size_t>(
            std::count_if(fields_.begin(), fields_.end(), [](const Field<Record>& f) { return f.positional; }));
    }

    const std::array<Field<Record>, N>& fields_;
    std::string_view name_;
    bool array_form_;
    Record& out_;
    std::array<bool, N> seen_{};
    // The object member being read (N: one nobody reads), or the next
    // position of the array form.
    std::size_t member_ = 0;
};

template <class Record, std::size_t N>
bool read_record(Decoder& d, const Token& t, const std::array<Field<Record>, N>& fields, std::string_view name,
                 Record& out) {
    if (t.type != Token::Type::Object && t.type != Token::Type::Array) return d.type_error(t, name);
    d.push(std::make_unique<RecordFrame<Record, N>>(fields, name, t.type == Token::Type::Array, out));
    return true;
}

const std::array<Field<ConfigResponse>, 5> CONFIG_FIELDS = {{
    {"authorized", true, [](Decoder& d, const Token& t, ConfigResponse& o) { return read_bool(d, t, o.authorized); }},
    {"display_url", true, [](Decoder& d, const Token& t, ConfigResponse& o) { return read_string(d, t, o.display_url); }},
    {"command", false, [](Decoder& d, const Token& t, ConfigResponse& o) { return read_command(d, t, o.command); }},
    {"security_mode", true,
     [](Decoder& d, const Token& t, ConfigResponse& o) { return read_security_mode(d, t, o.security_mode); }},
    {"screenshot", false,
     [](Decoder& d, const Token& t, ConfigResponse& o) { return read_screenshot(d, t, o.screenshot); }, false},
}};

const std::array<Field<DomChangeInfo>, 3> DOM_CHANGE_FIELDS = {{
    {"dom_element_id", true, [](Decoder& d, const Token& t, DomChangeInfo& o) { return read_string(d, t, o.dom_element_id); }},
    {"dom_attribute", true, [](Decoder& d, const Token& t, DomChangeInfo& o) { return read_string(d, t, o.dom_attribute); }},
    {"dom_new_value", true, [](Decoder& d, const Token& t, DomChangeInfo& o) { return read_string(d, t, o.dom_new_value); }},
}};

bool unknown_variant(Decoder& d, std::string_view name) {
    return d.fail("unknown variant `" + std::string(name) + "`, expected " + std::string(EXPECTED_VARIANTS));
}

// The object of an InputAction: exactly one member, whose key names the
// variant and whose value is the variant's data.
class ActionFrame final : public Frame {
public:
    explicit ActionFrame(std::optional<InputAction>& out) : out_(out) {}

    bool key(Decoder& d, std::string_view key) override {
        if (stage_ != Stage::Name) return d.fail("expected `}` after the variant's value");
        if (key == "UrlChange") out_.emplace(UrlChangeAction{});
        else if (key == "DomChange") out_.emplace(DomChangeInfo{});
        else return unknown_variant(d, key);
        stage_ = Stage::Data;
        return true;
    }

    bool value(Decoder& d, const Token& t) override {
        stage_ = Stage::End;
        if (auto* url_change = std::get_if<UrlChangeAction>(&*out_)) return read_string(d, t, url_change->url);
        return read_record(d, t, DOM_CHANGE_FIELDS, "struct DomChangeInfo", std::get<DomChangeInfo>(*out_));
    }

    bool end(Decoder& d) override {
        if (stage_ == Stage::Name) return d.fail("expected variant name");
        return true;
    }

private:
    enum class Stage : std::uint8_t { Name, Data, End };
    std::optional<InputAction>& out_;
    Stage stage_ = Stage::Name;
};

// null, or an object with exactly one member naming the variant.
bool read_action(Decoder& d, const Token& t, std::optional<InputAction>& out) {
    switch (t.type) {
        case Token::Type::Null: out.reset(); return true;
        case Token::Type::String:
            if (t.text == "UrlChange" || t.text == "DomChange")
                return d.fail("invalid type: unit variant, expected newtype variant");
            return unknown_variant(d, t.text);
        case Token::Type::Object: d.push(std::make_unique<ActionFrame>(out)); return true;
        default: return d.type_error(t, "enum InputAction");
    }
}

const std::array<Field<InputEventResponse>, 1> INPUT_FIELDS = {{
    {"action", false, [](Decoder& d, const Token& t, InputEventResponse& o) { return read_action(d, t, o.action); }},
}};

template <class Record, std::size_t N>
Result<Record> decode_body(std::string_view body, const std::array<Field<Record>, N>& fields, std::string_view name) {
    // The parser would skip a byte-order mark; a reply has none.
    if (body.starts_with("\xEF\xBB\xBF")) return Error("byte-order mark before the value at line 1 column 1");
    Record out;
    Decoder decoder(body, [&](Decoder& d, const Token& t) { return read_record(d, t, fields, name, out); });
    try {
        if (!Json::sax_parse(body, &decoder, Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false))
            return decoder.take_error();
    } catch (const std::exception& e) {  // memory running out: nothing else throws
        return Error(e.what());
    }
    return out;
}

void append_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        // Without the unsigned view, bytes of multi-byte characters could be negative, pass the `<
        // 0x20` test and be written as escapes.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(HEX[c >> 4]);
                    out.push_back(HEX[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

}  // namespace

// The result includes the surrounding quotes, so it can be placed into a JSON text as it is.
std::string encode_json_string(std::string_view text) {
    std::string out;
    append_string(out, text);
    return out;
}

std::string encode_config_request(const ConfigRequest& request) {
    std::string out = "{\"device_id\":";
    append_string(out, request.device_id);
    out += ",\"current_display_url\":";
    append_string(out, request.current_display_url);
    out += ",\"firefox_running\":";
    out += request.firefox_running ? "true" : "false";
    out += ",\"error\":";
    // The key is written even without an error, with null as its value, so the request has the
    // same four members each time.
    if (request.error) append_string(out, *request.error);
    else out += "null";
    out += '}';
    return out;
}

std::string encode_input_event_request(const InputEventRequest& request) {
    std::string out = "{\"device_id\":";
    append_string(out, request.device_id);
    out += ",\"source\":";
    // Written as a bare JSON number, while both ids go through append_string as strings.
    out += std::to_string(request.source);
    out += ",\"id\":";
    append_string(out, request.id);
    out += '}';
    return out;
}

Result<ConfigResponse> decode_config_response(std::string_view body) {
    return decode_body(body, CONFIG_FIELDS, "struct ConfigResponse");
}

Result<InputEventResponse> decode_input_event_response(std::string_view body) {
    return decode_body(body, INPUT_FIELDS, "struct InputEventResponse");
}

// `at` throws std::out_of_range for an enum value without a name. Values that came through
// decode_command are already within the table.
std::string_view to_string(DeviceCommand command) { return COMMAND_NAMES.at(static_cast<std::size_t>(command)); }

// Tells an absent command from a present one: "None", or for example "Some(Restart)".
std::string to_string(const std::optional<DeviceCommand>& command) {
    if (!command) return "None";
    return "Some(" + std::string(to_string(*command)) + ")";
}

std::string_view to_string(SecurityMode mode) { return SECURITY_MODE_NAMES.at(static_cast<std::size_t>(mode)); }

}  // namespace ruzurizura
