// What a card and pcscd hand back: the answer to GET DATA and the reader
// list. Whatever the bytes, decoding must neither crash nor throw, must
// refuse with exactly one of its documented texts, and an accepted UID must
// be the answer's data, written so that it reads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pcsc_task.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case is not the UID text's form
}

void check_uid(std::span<const std::uint8_t> answer) {
    const auto uid = kiosk_input::decode_uid_response(answer);
    const std::size_t n = answer.size();
    if (n < 2) {
        check(!uid.ok() && uid.error().text() == "short APDU response");
        return;
    }
    const std::uint8_t sw1 = answer[n - 2];
    const std::uint8_t sw2 = answer[n - 1];
    if (sw1 != 0x90 || sw2 != 0x00) {
        check(!uid.ok() && uid.error().text() == fmt::format("GET UID failed: SW={:02X}{:02X}", sw1, sw2));
        return;
    }
    if (n - 2 != 4 && n - 2 != 7) {
        check(!uid.ok() && uid.error().text() == fmt::format("unexpected UID length: {} bytes", n - 2));
        return;
    }
    check(uid.ok());
    check(uid->size() == n - 2 && std::equal(uid->begin(), uid->end(), answer.begin()));
    // The text reads back to the same bytes.
    const std::string text = kiosk_input::uid_text(*uid);
    check(text.size() == 2 * uid->size());
    for (std::size_t i = 0; i < uid->size(); ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        check(high >= 0 && low >= 0 && (high << 4 | low) == (*uid)[i]);
    }
}

void check_readers(std::string_view multi) {
    const auto names = kiosk_input::split_multi_string(multi);
    std::string joined;
    for (const auto& name : names) {
        check(!name.empty() && name.find('\0') == std::string::npos);
        if (!joined.empty()) joined += '\0';
        joined += name;
    }
    // The names are the multi-string up to its first empty name.
    check(multi.substr(0, joined.size()) == joined);
    const std::size_t after = names.empty() ? 0 : joined.size() + 1;
    check(after >= multi.size() || multi[after] == '\0');

    const auto chosen = kiosk_input::choose_reader(names);
    if (names.empty()) {
        check(!chosen.ok() && chosen.error().text() == "no PC/SC readers found");
        return;
    }
    std::int32_t best = kiosk_input::reader_score(names[0]);
    std::size_t first_best = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto score = kiosk_input::reader_score(names[i]);
        check(score >= -53 && score <= 70);  // the sums of all negative, all positive weights
        if (score > best) {
            best = score;
            first_best = i;
        }
    }
    if (best < 1) {
        check(!chosen.ok() &&
              chosen.error().text() == "found PC/SC readers, but none looked like an NFC/contactless reader");
    } else {
        check(chosen.ok() && *chosen == names[first_best]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    check_uid(bytes);
    check_readers(std::string_view(reinterpret_cast<const char*>(data), size));
    long code = 0;
    std::memcpy(&code, data, std::min(size, sizeof code));
    check(!kiosk_input::pcsc_error_text(code).empty());
    return 0;
}
