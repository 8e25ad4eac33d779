/*
 * Turns requests into JSON text and reply bodies into records. For a reply, decode_body puts a
 * Reader over the bytes and decode_record walks a table of fields, whose decoders all pull from
 * that same Reader. The read position and the first error are the state they share: a decoder
 * leaves the position just behind its value, and a false result travels straight up to
 * decode_body, which fetches the error. The encoders write their members by hand in a fixed order
 * and leave the quoting to append_string.
 */
#include "server/client_messages.hpp"
#include "text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <vector>

namespace ruzurizura {
namespace {

// The index is both the code in the reply and the enumerator's value, so the order must match
// DeviceCommand. Code 2 passes decode_code and prints as "Shutdown". The table's size is also the
// limit for accepted codes, so an enumerator without a name here would be refused.
constexpr std::array<std::string_view, 4> COMMAND_NAMES = {"UrlChange", "Restart", "Shutdown", "Reboot"};
// Same arrangement for SecurityMode: with three names, codes 0 to 2 are accepted and 3 is an
// error.
constexpr std::array<std::string_view, 3> SECURITY_MODE_NAMES = {"MacAddress", "SignedCert", "Tpm"};
constexpr std::string_view EXPECTED_VARIANTS = "`UrlChange` or `DomChange`";

// A pull reader over the reply bytes. The replies have a fixed, shallow
// shape, so the decoders below recurse only as deep as that shape; members
// nobody asked for are skipped by skip_value, which keeps its nesting on an
// explicit stack instead of the call stack. Every function returns false
// after recording the first error; callers stop at once.
class Reader {
public:
    // Keeps a view, not a copy: the input must outlive the reader and every Number taken from it.
    explicit Reader(std::string_view input) : in_(input) {}

    void skip_ws() {
        while (pos_ < in_.size()) {
            const char c = in_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }
    bool at_end() const { return pos_ >= in_.size(); }
    // The next non-white-space byte, or '\0' at the end of input (a raw
    // NUL is never valid JSON there either, so the two need no telling apart).
    char peek() {
        // The skip is permanent, so after peek() the position stands on the token itself.
        // literal() and number() skip nothing and rely on a peek() before them.
        skip_ws();
        return at_end() ? '\0' : in_[pos_];
    }

    bool expect(char c, std::string_view what) {
        // Input that stops here is reported as cut short, other bytes with the caller's text.
        // Callers that have already peeked at `c` pass an empty text, as the call cannot fail
        // then.
        if (peek() != c) return at_end() ? eof() : syntax(what);
        ++pos_;
        return true;
    }

    // Reads a string literal; `out` may be null to only check it.
    bool string(std::string* out) {
        if (peek() != '"') return at_end() ? eof() : syntax("expected `\"`");
        ++pos_;
        // Clearing first lets decode_record reuse one key string for every member.
        if (out) out->clear();
        for (;;) {
            if (at_end()) return eof();
            const auto c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            // JSON allows control characters in a string only as escapes, so a raw newline or tab
            // ends the read.
            if (c < 0x20) return syntax("control character in string");
            if (c == '\\') {
                if (!escape(out)) return false;
                continue;
            }
            if (c < 0x80) {
                if (out) out->push_back(static_cast<char>(c));
                ++pos_;
                continue;
            }
            // A multi-byte character is checked and copied as a whole. The zero length of a bad
            // sequence must be refused here, since adding it to the position would repeat this
            // step forever.
            const std::size_t len = kiosk_runtime::utf8_sequence_length(in_, pos_);
            if (len == 0) return syntax("invalid UTF-8 in string");
            if (out) out->append(in_.substr(pos_, len));
            pos_ += len;
        }
    }

    bool literal(std::string_view word) {
        if (in_.substr(pos_, word.size()) != word) {
            // Tells a truncated word from a wrong one: `tru` at the end of input is an EOF error,
            // `trux` is "expected value". What follows a full match is not looked at; in `truex`
            // the caller stumbles over the `x`.
            const bool cut_short = word.starts_with(in_.substr(pos_));
            return cut_short ? eof() : syntax("expected value");
        }
        pos_ += word.size();
        return true;
    }

    // `text` is a slice of the input, sign included.
    struct Number {
        std::string_view text;
        bool negative = false;
        bool integral = true;  // no fraction, no exponent
    };
    bool number(Number& n) {
        const std::size_t start = pos_;
        n.negative = take('-');
        // A leading zero stands alone, as JSON demands. Of `012` only `0` is taken, and the caller
        // then fails on the `1` where it wants a comma or a closing bracket.
        if (take('0')) {
        } else if (!digits()) {
            return at_end() ? eof() : syntax("invalid number");
        }
        if (take('.')) {
            n.integral = false;
            if (!digits()) return at_end() ? eof() : syntax("invalid number");
        }
        if (take('e') || take('E')) {
            // An exponent rules out an integer whatever the value: `1e2` is not accepted as 100.
            n.integral = false;
            if (!take('+')) take('-');
            if (!digits()) return at_end() ? eof() : syntax("invalid number");
        }
        n.text = in_.substr(start, pos_ - start);
        return true;
    }

    // Skips one JSON value of any shape. Nesting lives in `open` (one entry
    // per open container), bounded by the input length, never the stack.
    bool skip_value() {
        // Example: `{"a":[1,2]}` pushes true and reads the key, pushes false at `[`, and takes 1.
        // The comma leads back for 2, `]` pops the array, `}` pops the object, and the empty list
        // ends the skip.
        std::vector<bool> open;  // true: object, false: array
        for (;;) {
            // A value is expected here.
            switch (peek()) {
                case '{':
                    ++pos_;
                    // An empty container is a finished value and is not pushed. The break leaves
                    // only the switch and goes on to the closing loop, while the `continue` below
                    // goes back for the first member's value.
                    if (peek() == '}') {
                        ++pos_;
                        break;
                    }
                    open.push_back(true);
                    if (!string(nullptr) || !expect(':', "expected `:`")) return false;
                    continue;
                case '[':
                    ++pos_;
                    if (peek() == ']') {
                        ++pos_;
                        break;
                    }
                    open.push_back(false);
                    continue;
                default:
                    if (!scalar()) return false;
                    break;
            }
            // A value has ended: close containers until one continues.
            for (;;) {
                // Returns without peeking further, so whatever follows the outermost value is left
                // to the caller.
                if (open.empty()) return true;
                const bool object = open.back();
                const char c = peek();
                if (c == ',') {
                    ++pos_;
                    // In an object the next key is read here, which makes `{"a":1,}` fail at the
                    // brace. In an array, `[1,]` fails one step later, when scalar() finds `]` in
                    // place of a value.
                    if (object && (!string(nullptr) || !expect(':', "expected `:`"))) return false;
                    break;
                }
                if (c == (object ? '}' : ']')) {
                    ++pos_;
                    // The closed container was itself a value of the one around it, so the loop
                    // looks again for a comma or a close.
                    open.pop_back();
                    continue;
                }
                return at_end() ? eof() : syntax(object ? "expected `,` or `}`" : "expected `,` or `]`");
            }
        }
    }

    // "string \"x\"", "boolean", ... for the value that starts here.
    std::string describe_next() {
        switch (peek()) {
            case '"': return "string";
            case 't':
            case 'f': return "boolean";
            case 'n': return "null";
            case '{': return "map";
            case '[': return "sequence";
            // Also reached for stray bytes and the end of input, but type_error then fails in
            // skip_value and drops this word.
            default: return "number";
        }
    }

    // Fails with a type error for the value here, unless that value is
    // malformed: then its syntax error, found first, is the one reported.
    bool type_error(std::string_view expected) {
        // Must come before skip_value, which moves past the value. The string "yes" for a boolean
        // gives "invalid type: string, expected a boolean", without a position.
        const std::string found = describe_next();
        if (!skip_value()) return false;
        return fail("invalid type: " + found + ", expected " + std::string(expected));
    }

    bool eof() { return fail_at("EOF while parsing a value"); }
    bool syntax(std::string_view what) { return fail_at(std::string(what)); }
    bool fail(std::string message) {
        // The first error stays, so an outer decoder cannot replace the message nearest the cause.
        // The false result lets callers write `return fail(...)`.
        if (!error_) error_ = std::move(message);
        return false;
    }
    // With the position of the problem, "at line 1 column 5".
    bool fail_at(std::string message) {
        // The position is counted from the start only when something fails, so reading keeps no
        // line count. Columns are bytes and include the offending one: in `{"a" 1}` the missing
        // colon is noticed at the `1`, index 5, and reported as column 6. An offending newline
        // counts as column 0 of the next line.
        std::size_t line = 1;
        std::size_t column = 0;
        const std::size_t end = pos_ < in_.size() ? pos_ + 1 : in_.size();
        for (std::size_t i = 0; i < end; ++i) {
            if (in_[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return fail(message + " at line " + std::to_string(line) + " column " + std::to_string(column));
    }

    Error take_error() { return Error(error_.value_or("invalid JSON")); }

private:
    // Unlike expect(), this skips no white space, because numbers and escapes may not contain any.
    bool take(char c) {
        if (pos_ < in_.size() && in_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool digits() {
        const std::size_t start = pos_;
        while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
        return pos_ > start;
    }

    bool scalar() {
        switch (peek()) {
            case '"': return string(nullptr);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: {
                if (at_end()) return eof();
                const char c = in_[pos_];
                // Checked before number() so that a stray byte, such as a closing bracket, reads
                // as "expected value" and not as "invalid number".
                if (c != '-' && !(c >= '0' && c <= '9')) return syntax("expected value");
                Number n;
                return number(n);
            }
        }
    }

    bool hex4(unsigned& value) {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return eof();
            const char c = in_[pos_];
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else return syntax("invalid escape");
            // Each digit shifts the earlier ones up by four bits: `00e9` runs through 0, 0, 14 and
            // 14 * 16 + 9 = 233.
            value = value * 16 + d;
            ++pos_;
        }
        return true;
    }

    // Entered with the position on the backslash, left just behind the escape. With a null `out`
    // the checks are the same and nothing is stored.
    bool escape(std::string* out) {
        ++pos_;  // the backslash
        if (at_end()) return eof();
        const char c = in_[pos_++];
        // Zero stands for "not a short escape", which works because none of the short ones yields
        // a NUL; only `u` gets past the switch with it.
        char plain = 0;
        switch (c) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            // Steps back so that the reported column is that of the unknown letter.
            default: --pos_; return syntax("invalid escape");
        }
        if (plain != 0) {
            if (out) out->push_back(plain);
            return true;
        }
        unsigned code;
        if (!hex4(code)) return false;
        // The second half of a pair may not come first; a valid one is consumed together with its
        // leading half below.
        if (code >= 0xDC00 && code <= 0xDFFF) return syntax("lone trailing surrogate in hex escape");
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (!take('\\') || !take('u')) return at_end() ? eof() : syntax("lone leading surrogate in hex escape");
            unsigned low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return syntax("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) kiosk_runtime::append_utf8(*out, code);
        return true;
    }


    std::string_view in_;
    // Stays at or below in_.size(), which the substr calls depend on, as they throw beyond it.
    std::size_t pos_ = 0;
    std::optional<std::string> error_;
};

bool decode_bool(Reader& r, bool& out) {
    switch (r.peek()) {
        // Set before the word is checked; if literal() fails, decode_body discards the whole
        // record.
        case 't': out = true; return r.literal("true");
        case 'f': out = false; return r.literal("false");
        default: return r.type_error("a boolean");
    }
}

bool decode_string(Reader& r, std::string& out) {
    // null is a type error too, so a string member cannot be blanked that way.
    if (r.peek() != '"') return r.type_error("a string");
    return r.string(&out);
}

// An integer code: a JSON integer without fraction or exponent that fits
// 64 unsigned bits, looked up in a table of `count` values.
bool decode_code(Reader& r, std::size_t count, std::size_t& out) {
    const char c = r.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return r.type_error("an unsigned integer");
    Reader::Number n;
    if (!r.number(n)) return false;
    // The sign is tested first, so `-1.5` is reported as negative, and `-0` is refused as well.
    // Past these two checks the text holds digits only, which the loop relies on.
    if (n.negative) return r.fail("invalid value: `" + std::string(n.text) + "`, expected an unsigned integer");
    if (!n.integral) return r.fail("invalid type: floating point `" + std::string(n.text) + "`, expected an unsigned integer");
    std::uint64_t value = 0;
    for (const char d : n.text) {
        const auto digit = static_cast<std::uint64_t>(d - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. For
        // 18446744073709551615 the last step compares 1844674407370955161 with an equal limit and
        // passes; with a final 6 the limit drops to 1844674407370955160 and it fails.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return r.fail("number `" + std::string(n.text) + "` out of range for an unsigned 64-bit integer");
        value = value * 10 + digit;
    }
    // Keeps the callers' casts to an enum within their name tables.
    if (value >= count) return r.fail("invalid enum value");
    out = static_cast<std::size_t>(value);
    return true;
}

bool decode_command(Reader& r, std::optional<DeviceCommand>& out) {
    // null has the same effect as leaving the member out: no command.
    if (r.peek() == 'n') {
        out.reset();
        return r.literal("null");
    }
    std::size_t code;
    if (!decode_code(r, COMMAND_NAMES.size(), code)) return false;
    out = static_cast<DeviceCommand>(code);
    return true;
}

bool decode_security_mode(Reader& r, SecurityMode& out) {
    std::size_t code;
    // There is no null case here, so `null` fails as a type error.
    if (!decode_code(r, SECURITY_MODE_NAMES.size(), code)) return false;
    out = static_cast<SecurityMode>(code);
    return true;
}

// One record's members, in declaration order: each knows its key, whether
// it may be left out, and how to decode its value into the record.
template <class Record>
struct Field {
    std::string_view key;
    // Applies to the object form only; the array form needs every positional member, required or
    // not.
    bool required;
    // A plain function pointer, so the table's lambdas cannot capture. It must consume exactly its
    // own value, or the comma check after it fails.
    bool (*decode)(Reader&, Record&);
    // Later additions to a reply are named members only: the array form
    // keeps the members it had, so replies of existing servers still fit.
    bool positional = true;
};

// A record as an object (members in any order, unknown ones skipped) or as
// an array of every member's value in declaration order.
template <class Record, std::size_t N>
bool decode_record(Reader& r, const std::array<Field<Record>, N>& fields, std::string_view name, Record& out) {
    const char open = r.peek();
    if (open == '[') {
        r.expect('[', "");
        // Used as an upper index below, so in a table the positional fields must precede the
        // named-only ones.
        const auto positional = static_cast<std::size_t>(
            std::count_if(fields.begin(), fields.end(), [](const Field<Record>& f) { return f.positional; }));
        for (std::size_t i = 0; i < positional; ++i) {
            // A short array is reported with the count it had: `[true,"x"]` for a ConfigResponse
            // gives "invalid length 2", with 4 elements expected. An optional member needs a
            // placeholder here, as in `[true,"x",null,0]`.
            if (r.peek() == ']') {
                return r.fail("invalid length " + std::to_string(i) + ", expected " + std::string(name) + " with " +
                              std::to_string(positional) + " elements");
            }
            if (i > 0 && !r.expect(',', "expected `,` or `]`")) return false;
            if (!fields[i].decode(r, out)) return false;
        }
        // An element too many ends up here. Returning now skips the check for missing fields, as
        // every positional one has been read.
        return r.expect(']', "trailing characters in array");
    }
    if (open != '{') return r.type_error(name);
    r.expect('{', "");
    std::array<bool, N> seen{};
    if (r.peek() == '}') {
        r.expect('}', "");
    } else {
        std::string key;
        for (;;) {
            // Also catches a trailing comma, because after `,` the loop comes back here and finds
            // `}`.
            if (r.peek() != '"') return r.at_end() ? r.eof() : r.syntax("key must be a string");
            if (!r.string(&key) || !r.expect(':', "expected `:`")) return false;
            bool known = false;
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].key != key) continue;
                // Refused before decoding, so a second value cannot overwrite the first. Repeated
                // unknown members are not tracked and pass.
                if (seen[i]) return r.fail("duplicate field `" + key + "`");
                seen[i] = true;
                known = true;
                if (!fields[i].decode(r, out)) return false;
                break;
            }
            // Skipping still checks the syntax, so a malformed unknown member fails the whole
            // reply.
            if (!known && !r.skip_value()) return false;
            const char c = r.peek();
            if (c == ',') {
                r.expect(',', "");
                continue;
            }
            if (!r.expect('}', "expected `,` or `}`")) return false;
            break;
        }
    }
    // Runs in table order, whatever the order in the reply: `{}` for a ConfigResponse names
    // `authorized`.
    for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].required && !seen[i]) return r.fail("missing field `" + std::string(fields[i].key) + "`");
    }
    return true;
}

// Only `true` asks for a screenshot (or a health report); any other value
// is read past, as the member was before the daemon knew it.
bool decode_request_flag(Reader& r, bool& out) {
    if (r.peek() == 't') return decode_bool(r, out);
    out = false;
    // `1`, `null` or `"true"` count as no request and raise no type error; malformed JSON still
    // fails the reply.
    return r.skip_value();
}

// The order of the first four is the array form of the reply, so it must not change. The trailing
// `false` on the last two keeps them out of that form.
const std::array<Field<ConfigResponse>, 6> CONFIG_FIELDS = {{
    {"authorized", true, [](Reader& r, ConfigResponse& o) { return decode_bool(r, o.authorized); }},
    {"display_url", true, [](Reader& r, ConfigResponse& o) { return decode_string(r, o.display_url); }},
    {"command", false, [](Reader& r, ConfigResponse& o) { return decode_command(r, o.command); }},
    {"security_mode", true, [](Reader& r, ConfigResponse& o) { return decode_security_mode(r, o.security_mode); }},
    {"screenshot", false, [](Reader& r, ConfigResponse& o) { return decode_request_flag(r, o.screenshot); }, false},
    {"health", false, [](Reader& r, ConfigResponse& o) { return decode_request_flag(r, o.health); }, false},
}};

const std::array<Field<DomChangeInfo>, 3> DOM_CHANGE_FIELDS = {{
    {"dom_element_id", true, [](Reader& r, DomChangeInfo& o) { return decode_string(r, o.dom_element_id); }},
    {"dom_attribute", true, [](Reader& r, DomChangeInfo& o) { return decode_string(r, o.dom_attribute); }},
    {"dom_new_value", true, [](Reader& r, DomChangeInfo& o) { return decode_string(r, o.dom_new_value); }},
}};

// decode_action treats a name that passes here and is not UrlChange as a DomChange, so a new
// variant needs a branch there too.
bool is_variant_name(std::string_view name) { return name == "UrlChange" || name == "DomChange"; }

bool unknown_variant(Reader& r, const std::string& name) {
    return r.fail("unknown variant `" + name + "`, expected " + std::string(EXPECTED_VARIANTS));
}

// null, or an object with exactly one member naming the variant.
bool decode_action(Reader& r, std::optional<InputAction>& out) {
    const char c = r.peek();
    if (c == 'n') {
        out.reset();
        return r.literal("null");
    }
    // A bare string cannot carry the variant's data, so even a known name is an error, with a
    // message of its own.
    if (c == '"') {
        std::string name;
        if (!r.string(&name)) return false;
        if (is_variant_name(name)) return r.fail("invalid type: unit variant, expected newtype variant");
        return unknown_variant(r, name);
    }
    if (c != '{') return r.type_error("enum InputAction");
    r.expect('{', "");
    if (r.peek() != '"') return r.at_end() ? r.eof() : r.syntax("expected variant name");
    std::string name;
    if (!r.string(&name)) return false;
    if (!is_variant_name(name)) return unknown_variant(r, name);
    if (!r.expect(':', "expected `:`")) return false;
    // The two variants differ in shape: UrlChange holds the URL string directly, DomChange a
    // record, which may again be an object or an array.
    if (name == "UrlChange") {
        UrlChangeAction action;
        if (!decode_string(r, action.url)) return false;
        out = std::move(action);
    } else {
        DomChangeInfo info;
        if (!decode_record(r, DOM_CHANGE_FIELDS, "struct DomChangeInfo", info)) return false;
        out = std::move(info);
    }
    // A second member fails here, as a comma is not the closing brace.
    return r.expect('}', "expected `}`");
}

// `{}` and `{"action":null}` both mean no action, and so does `[null]`, but `[]` fails as too
// short.
const std::array<Field<InputEventResponse>, 1> INPUT_FIELDS = {{
    {"action", false, [](Reader& r, InputEventResponse& o) { return decode_action(r, o.action); }},
}};

template <class Record, std::size_t N>
Result<Record> decode_body(std::string_view body, const std::array<Field<Record>, N>& fields, std::string_view name) {
    Reader r(body);
    Record out;
    // On failure only the error is returned, so a half-filled record does not reach the caller.
    if (!decode_record(r, fields, name, out)) return r.take_error();
    r.skip_ws();
    if (!r.at_end()) {
        // Called only to record the error with its position; the false result is of no use here.
        r.syntax("trailing characters");
        return r.take_error();
    }
    return out;
}

void append_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative, pass the `< 0x20` test and
        // be escaped wrongly.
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
                    // Bytes from 0x80 up are copied unchecked, so the output is valid UTF-8 only
                    // if the text was.
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

}  // namespace

// The result includes the surrounding quotes.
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
    // Without an error the member is still sent, as null, which keeps it distinct from an empty
    // error text.
    if (request.error) append_string(out, *request.error);
    else out += "null";
    out += '}';
    return out;
}

std::string encode_input_event_request(const InputEventRequest& request) {
    std::string out = "{\"device_id\":";
    append_string(out, request.device_id);
    out += ",\"source\":";
    out += std::to_string(request.source);
    out += ",\"id\":";
    // The id is quoted even when it is a number: key 7 of source 1 ends as `"source":1,"id":"7"}`.
    append_string(out, request.id);
    out += '}';
    return out;
}

Result<ConfigResponse> decode_config_response(std::string_view body) {
    // The name serves only the error texts.
    return decode_body(body, CONFIG_FIELDS, "struct ConfigResponse");
}

Result<InputEventResponse> decode_input_event_response(std::string_view body) {
    return decode_body(body, INPUT_FIELDS, "struct InputEventResponse");
}

// at() throws std::out_of_range for a value without a name; values from decode_command are within
// the table.
std::string_view to_string(DeviceCommand command) { return COMMAND_NAMES.at(static_cast<std::size_t>(command)); }

// Code 1 gives "Some(Restart)".
std::string to_string(const std::optional<DeviceCommand>& command) {
    if (!command) return "None";
    return "Some(" + std::string(to_string(*command)) + ")";
}

std::string_view to_string(SecurityMode mode) { return SECURITY_MODE_NAMES.at(static_cast<std::size_t>(mode)); }

}  // namespace ruzurizura
