// Frames from the browser's remote agent: whatever their bytes, the reader
// must neither crash, throw nor build deep values, and what it says about a
// frame must agree with an independent reading of the same bytes.
//
// Input: one byte of settings (bit 0: text frame, bits 1-3: the id of the
// command in flight), then the frame's payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "browser/bidi_message.hpp"
#include "json_oracle.hpp"
#include "text.hpp"

namespace {

using nlohmann::json;
constexpr std::string_view METHOD = "test.run";

void check(bool ok) {
    if (!ok) std::abort();
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// The deepest nesting of arrays and objects in a valid JSON text.
class DepthOracle final : public nlohmann::json_sax<json> {
public:
    std::size_t deepest = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool enter() {
        if (++depth_ > deepest) deepest = depth_;
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }
    std::size_t depth_ = 0;
};

std::size_t depth_of(const json& value) {
    std::size_t inner = 0;
    if (value.is_structured())
        for (const auto& item : value) inner = std::max(inner, depth_of(item));
    return value.is_structured() ? inner + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool text = data[0] & 1;
    const std::uint64_t id = (data[0] >> 1) & 7;
    const std::string_view frame(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto decoded = ruzurizura::decode_bidi_message(text, frame);
    const bool utf8 = kiosk_runtime::is_valid_utf8(frame);
    if (decoded) {
        // Only JSON is accepted, never deeper than the bound, and a binary
        // frame only when its bytes are UTF-8.
        check(json_oracle::is_json(frame));
        check(text || utf8);
        check(depth_of(*decoded) <= ruzurizura::BIDI_MESSAGE_MAX_DEPTH);
        // Of an object only the members a response is read by are kept,
        // each as the full reader sees it.
        const json full = json::parse(frame, nullptr, false);
        if (decoded->is_object()) {
            check(full.is_object());
            for (const auto& [key, value] : decoded->items()) {
                check(key == "id" || key == "type" || key == "result" || key == "error" || key == "message");
                check(full.at(key) == value);
            }
        } else {
            check(*decoded == full || full.is_discarded());
        }
        // Writing the value out and reading it again gives the same value.
        check(json::parse(decoded->dump(-1, ' ', false, json::error_handler_t::strict)) == *decoded);
    } else {
        const auto& error = decoded.error();
        check(error.chain().size() == 2);
        if (error.message() == "received non-UTF8 binary BiDi message") {
            check(!text && !utf8);
        } else {
            check(error.message() == "failed to parse BiDi JSON message");
            // Valid JSON is refused only for its depth, its size or a
            // number out of the reader's range.
            DepthOracle depth;
            if (json_oracle::is_json(frame) && json::sax_parse(frame, &depth))
                check(depth.deepest > ruzurizura::BIDI_MESSAGE_MAX_DEPTH ||
                      frame.size() > ruzurizura::BIDI_MESSAGE_MAX_BYTES);
        }
    }

    // Settling agrees with decoding, and every failure is one of the
    // documented texts.
    const auto settled = ruzurizura::settle_bidi_message(text, frame, id, METHOD);
    if (!decoded) {
        check(settled && !settled->ok() && settled->error() == decoded.error());
        return 0;
    }
    const json& value = *decoded;
    const auto id_member = value.is_object() ? value.find("id") : value.end();
    const bool for_this = value.is_object() && id_member != value.end() && id_member->is_number_unsigned() &&
                          id_member->get<std::uint64_t>() == id;
    check(settled.has_value() == for_this);
    if (!settled) return 0;
    if (settled->ok()) {
        check(value.at("type") == "success");
        check(**settled == value.at("result"));
        // Read as a getTree result: every context with a string id, in order.
        const json& result = **settled;
        const auto contexts = ruzurizura::top_level_contexts(result);
        std::size_t with_id = 0;
        const auto listed = result.is_object() ? result.find("contexts") : result.end();
        if (result.is_object() && listed != result.end() && listed->is_array())
            for (const auto& entry : *listed) {
                if (!entry.is_object() || !entry.contains("context") || !entry.at("context").is_string()) continue;
                check(with_id < contexts.size() && contexts[with_id].id == entry.at("context").get<std::string>());
                ++with_id;
            }
        check(with_id == contexts.size());
    } else {
        const std::string message = settled->error().text();
        check(starts_with(message, "BiDi success response missing result") ||
              starts_with(message, "BiDi command test.run failed: ") ||
              starts_with(message, "unexpected BiDi response type for test.run: "));
    }
    return 0;
}
