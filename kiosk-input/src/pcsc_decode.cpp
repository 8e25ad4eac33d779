// The decisions of the NFC reader task that need no reader: which reader
// to work with, what a card's answer means, how a PC/SC failure reads.
// Kept apart from the task's run so they build (and are fuzzed) without
// PC/SC or the runtime.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "pcsc_task.hpp"
#include "text.hpp"

namespace kiosk_input {
namespace {

// One scoring rule for reader_score. The text is searched for as a plain substring, so it also
// matches inside longer words, and "reader 1" matches "reader 10" as well.
struct Keyword {
    // Must be lower case: the name is lowered before the search, so a capital letter here would
    // never match.
    std::string_view text;
    // Added to the score when the text occurs. choose_reader needs a total of at least 1, so one
    // contactless hit outweighs several slot hits but not a contact-card hit.
    std::int32_t weight;
};

// Matched against the lower-cased name. "picc" always brings "icc" along,
// so a name that only says PICC scores 0.
constexpr Keyword READER_KEYWORDS[] = {
    {"contactless", 10}, {"picc", 10},         {"nfc", 10},         {"rfid", 10},        {"14443", 10},
    {"mifare", 10},      {"felica", 10},       {"contact card", -10}, {"icc", -10},      {"sam", -10},
    {"chip card", -10},  {"smart card", -10},  {"slot", -1},        {"reader 0", -1},    {"reader 1", -1},
};

// One row of the lookup table. The rows are searched one by one for an equal code, so their order
// does not matter.
struct PcscCodeText {
    // Unsigned, so that the codes with the top bit set compare equal to the value pcsc_error_text
    // casts to.
    std::uint32_t code;
    std::string_view text;
};

// The descriptions that the WinSCard documentation gives for each code.
constexpr PcscCodeText PCSC_CODE_TEXTS[] = {
    {0x80100001, "An internal consistency check failed"},
    {0x80100002, "The action was canceled by an SCardCancel request"},
    {0x80100003, "The supplied handle was not valid"},
    {0x80100004, "One or more of the supplied parameters could not be properly interpreted"},
    {0x80100005, "Registry startup information is missing or not valid"},
    {0x80100006, "Not enough memory available to complete this command"},
    {0x80100007, "An internal consistency timer has expired"},
    {0x80100008, "The data buffer for returned data is too small for the returned data"},
    {0x80100009, "The specified reader name is not recognized"},
    {0x8010000A, "The user-specified time-out value has expired"},
    {0x8010000B, "The smart card cannot be accessed because of other outstanding connections"},
    {0x8010000C, "The operation requires a smart card, but no smart card is currently in the device"},
    {0x8010000D, "The specified smart card name is not recognized"},
    {0x8010000E, "The system could not dispose of the media in the requested manner"},
    {0x8010000F, "The requested protocols are incompatible with the protocol currently in use with the card"},
    {0x80100010, "The reader or card is not ready to accept commands"},
    {0x80100011, "One or more of the supplied parameter values could not be properly interpreted"},
    {0x80100012, "The action was canceled by the system, presumably to log off or shut down"},
    {0x80100013, "An internal communications error has been detected"},
    {0x80100014, "An internal error has been detected, but the source is unknown"},
    {0x80100015, "An ATR string obtained from the registry is not a valid ATR string"},
    {0x80100016, "An attempt was made to end a nonexistent transaction"},
    {0x80100017, "The specified reader is not currently available for use"},
    {0x80100018, "The operation has been aborted to allow the server application to exit"},
    {0x80100019, "The PCI receive buffer was too small"},
    {0x8010001A, "The reader driver does not meet minimal requirements for support"},
    {0x8010001B, "The reader driver did not produce a unique reader name"},
    {0x8010001C, "The smart card does not meet minimal requirements for support"},
    {0x8010001D, "The Smart card resource manager is not running"},
    {0x8010001E, "The smart card resource manager has shut down"},
    {0x8010001F, "An unexpected card error has occurred"},
    {0x80100020, "No primary provider can be found for the smart card"},
    {0x80100021, "The requested order of object creation is not supported"},
    {0x80100022, "This smart card does not support the requested feature"},
    {0x80100023, "The specified directory does not exist in the smart card"},
    {0x80100024, "The specified file does not exist in the smart card"},
    {0x80100025, "The supplied path does not represent a smart card directory"},
    {0x80100026, "The supplied path does not represent a smart card file"},
    {0x80100027, "Access is denied to the file"},
    {0x80100028, "An attempt was made to write more data than would fit in the target object"},
    {0x80100029, "An error occurred in setting the smart card file object pointer"},
    {0x8010002A, "The supplied PIN is incorrect"},
    {0x8010002B, "An unrecognized error code was returned"},
    {0x8010002C, "The requested certificate does not exist"},
    {0x8010002D, "The requested certificate could not be obtained"},
    {0x8010002E, "No smart card reader is available"},
    {0x8010002F, "A communications error with the smart card has been detected"},
    {0x80100030, "The requested key container does not exist on the smart card"},
    {0x80100031, "The smart card resource manager is too busy to complete this operation"},
    {0x80100032, "The smart card PIN cache has expired"},
    {0x80100033, "The smart card PIN cannot be cached"},
    {0x80100034, "The smart card is read-only and cannot be written to"},
    {0x80100065, "The reader cannot communicate with the card, due to ATR string configuration conflicts"},
    {0x80100066, "The smart card is not responding to a reset"},
    {0x80100067, "Power has been removed from the smart card, so that further communication is not possible"},
    {0x80100068, "The smart card was reset"},
    {0x80100069, "The smart card has been removed, so further communication is not possible"},
    {0x8010006A, "Access was denied because of a security violation"},
    {0x8010006B, "The card cannot be accessed because the wrong PIN was presented"},
    {0x8010006C, "The card cannot be accessed because the maximum number of PIN entry attempts has been reached"},
    {0x8010006D, "The end of the smart card file has been reached"},
    {0x8010006E, "The action was canceled by the user"},
    {0x8010006F, "No PIN was presented to the smart card"},
    {0x80100070, "The requested item could not be found in the cache"},
    {0x80100071, "The requested cache item is too old and was deleted from the cache"},
    {0x80100072, "The new cache item exceeds the maximum per-item size defined for the cache"},
};

// SCARD_F_UNKNOWN_ERROR, which also stands for codes outside the table.
constexpr std::string_view UNKNOWN_ERROR_TEXT = "An internal error has been detected, but the source is unknown";

}  // namespace

// Adds up the weights of the keywords found in the name. "Contactless Reader 0" gets 10 for
// "contactless" and -1 for "reader 0", which makes 9. "PICC Slot 0" gets 10 - 10 - 1 = -1, because
// "icc" is found inside "picc". A name without any keyword scores 0 and is not eligible.
std::int32_t reader_score(std::string_view name) {
    std::string text = kiosk_runtime::to_utf8_lossy(name);
    // Lowers ASCII letters only and without the locale. The bytes of multi-byte UTF-8 characters
    // lie outside A to Z and pass through unchanged.
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    // find only tells whether a keyword occurs, so a name that repeats "nfc" gains nothing over
    // one that has it once.
    std::int32_t score = 0;
    for (const auto& keyword : READER_KEYWORDS)
        if (text.find(keyword.text) != std::string::npos) score += keyword.weight;
    return score;
}

// Scans the names once and remembers the index of the best score. Scores of -1, 10 and 10 choose
// index 1; scores of 0 and -1 choose nothing and give the second error. The result is a copy,
// independent of the list.
Result<std::string> choose_reader(const std::vector<std::string>& names) {
    if (names.empty()) return Error("no PC/SC readers found");
    std::size_t best = 0;
    // Starting from the first name's real score rather than 0 keeps best and best_score in step
    // even when every score is negative. It relies on the empty check above.
    std::int32_t best_score = reader_score(names[0]);
    for (std::size_t i = 1; i < names.size(); ++i) {
        // Strictly greater, so a tie stays with the earlier name and the choice follows the order
        // of the list.
        if (auto score = reader_score(names[i]); score > best_score) {
            best = i;
            best_score = score;
        }
    }
    // Checked after the scan, on the best score alone: if that one is below 1, so are the others.
    if (best_score < 1) return Error("found PC/SC readers, but none looked like an NFC/contactless reader");
    return names[best];
}

// Cuts off one name per round. For "a\0b\0\0" it takes "a", then "b", then finds an empty name at
// the last NUL and stops. Empty input gives an empty list.
std::vector<std::string> split_multi_string(std::string_view multi) {
    std::vector<std::string> names;
    while (!multi.empty()) {
        auto end = multi.find('\0');
        // Without a NUL, end is npos and substr takes the whole rest, so an unterminated last name
        // is still kept.
        auto name = multi.substr(0, end);
        if (name.empty()) break;
        // Copies the characters, which the caller needs: list_readers frees the PC/SC buffer right
        // after this call.
        names.emplace_back(name);
        // Must come before remove_prefix: with npos, end + 1 would wrap to 0, nothing would be
        // removed and the loop would not end.
        if (end == std::string_view::npos) break;
        multi.remove_prefix(end + 1);
    }
    return names;
}

// Checks the length, then the status word, then the UID size, so a card's refusal is reported with
// its status rather than as a wrong length. 04 A2 24 1A 90 00 yields the four bytes before the
// status. A bare 90 00 passes the status check and fails with a length of 0 bytes.
Result<std::vector<std::uint8_t>> decode_uid_response(std::span<const std::uint8_t> response) {
    // The status word is read from the end, so with fewer than two bytes the subtractions below
    // would wrap around.
    if (response.size() < 2) return Error("short APDU response");
    std::uint8_t sw1 = response[response.size() - 2];
    std::uint8_t sw2 = response[response.size() - 1];
    if (sw1 != 0x90 || sw2 != 0x00) return Error(fmt::format("GET UID failed: SW={:02X}{:02X}", sw1, sw2));
    auto uid = response.first(response.size() - 2);
    // Only UIDs of 4 or 7 bytes are accepted; a successful answer of another length is still an
    // error and sends no event.
    if (uid.size() != 4 && uid.size() != 7) return Error(fmt::format("unexpected UID length: {} bytes", uid.size()));
    // An own copy, because the response views the buffer that card_loop clears and reuses for the
    // next card.
    return std::vector<std::uint8_t>(uid.begin(), uid.end());
}

// Each byte is padded to two digits, so 04 A2 becomes "04A2" and not "4A2". Without the padding,
// different UIDs could give the same text. An empty UID gives an empty string.
std::string uid_text(std::span<const std::uint8_t> uid) {
    std::string text;
    for (auto byte : uid) text += fmt::format("{:02X}", byte);
    return text;
}

// Meant for failures: 0, the success code, has no row and would read as the unknown error.
std::string pcsc_error_text(long code) {
    // pcsc-lite returns the codes as positive values; a code that went
    // through a signed 32-bit type reads the same.
    if (code >= INT32_MIN && code <= static_cast<long>(UINT32_MAX)) {
        // The cast maps both forms of a code to one key: 0x80100009 and its signed 32-bit reading
        // -2146435063 find the same row. The range check before it matters where long has 64 bits,
        // since a larger value would lose its upper bits and could match a row by accident.
        auto key = static_cast<std::uint32_t>(code);
        for (const auto& entry : PCSC_CODE_TEXTS)
            if (entry.code == key) return std::string(entry.text);
    }
    return std::string(UNKNOWN_ERROR_TEXT);
}

}  // namespace kiosk_input
