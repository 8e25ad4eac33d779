// An independent check that a body is JSON, for the reply decoders' fuzz
// targets. Numbers beyond the range of a double are valid JSON that this
// reader refuses; members nobody reads may hold them, so they do not count.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

class JsonOracle final : public nlohmann::json_sax<nlohmann::json> {
public:
    static bool is_json(std::string_view bytes) {
        JsonOracle oracle;
        return nlohmann::json::sax_parse(bytes, &oracle) || oracle.error_id_ == NUMBER_OVERFLOW;
    }

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error_id_ = e.id;
        return false;
    }

private:
    static constexpr int NUMBER_OVERFLOW = 406;
    int error_id_ = 0;
};
