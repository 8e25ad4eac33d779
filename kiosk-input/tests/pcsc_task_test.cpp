// test-labels: unit;threads
// The NFC reader task's decisions: reader scoring and choice, response
// decoding, error texts and the reader-name quoting of the log line.
#include "pcsc_task.hpp"

#include <gtest/gtest.h>

#include <PCSC/winscard.h>

namespace kiosk_input {
namespace {

using namespace std::string_literals;

// One reader name and the score it must get. The score is signed because contact-reader words pull
// it below zero.
struct ScoreCase {
    std::string name;
    std::int32_t score;
};

// Keywords are matched as substrings, not whole words, which is why "picc" also triggers "icc". In
// these cases a contactless word adds 10, a contact-card word takes off 10, and a hint such as
// "reader 0" takes off 1.
TEST(ReaderScore, CountsEachKeywordOnceInLowerCase) {
    // "Contactless NFC Reader 0" gets 10 for "contactless", 10 for "nfc" and -1 for "reader 0", so
    // 19. "Contact Card Reader 1" gets -10 and -1, so -11. In the names with invalid bytes the
    // literal is split in two because a hex escape takes in every hex digit that follows: without
    // the split, the "c" or "f" would become part of the escape.
    const ScoreCase cases[] = {
        {"Dual Reader PICC 00 00", 0},  // picc and icc cancel
        {"Dual Reader SAM 01 00", -10},
        {"Contactless NFC Reader 0", 19},
        {"Generic NFC Reader", 10},
        {"ACS ACR122U PICC Interface 00 00", 0},
        {"SCM Microsystems SCL011 RFID Reader", 10},
        {"Sony FeliCa Port/PaSoRi 3.0", 10},
        {"ISO 14443 MIFARE reader", 20},
        {"NFC nfc NfC", 10},  // once, however often it occurs
        {"Generic Smart Card Reader Interface", -10},
        {"Gemalto USB Chip Card Reader", -10},
        {"Contact Card Reader 1", -11},  // "contact card", "reader 1"
        {"Reader Slot 0", -1},
        {"Reader 00 00", -1},  // "reader 0"
        {"Identiv uTrust 3700 F CL Reader", 0},
        {"", 0},
        {"CONTACTLESS", 10},
        {"Lecteur sans contact \xC3\xA9 NFC", 10},
        // Invalid bytes become U+FFFD and cannot join two halves of a word.
        {"nf\xFF" "c picc", 0},
        {"n\xC3\x28" "fc", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(reader_score(c.name), c.score) << c.name;
}

// A list of reader names with either the name that must win or the error text. Only one of the two
// strings is filled in.
struct ChoiceCase {
    std::vector<std::string> names;
    std::string chosen;  // empty: the error below
    std::string error;
};

// A score of 0 is not enough: "Dual Reader PICC 00 00" is turned down although it is the best of
// its list. The pair scoring 10 and 19 appears in both orders to show that score beats position,
// while "First NFC" and "Second NFC" tie at 10 and the earlier one wins. An empty list has its own
// error, distinct from a list without a suitable reader.
TEST(ChooseReader, PicksTheFirstOfTheBestScoresOfAtLeastOne) {
    const ChoiceCase cases[] = {
        {{"Dual Reader PICC 00 00", "Dual Reader SAM 01 00"},
         "",
         "found PC/SC readers, but none looked like an NFC/contactless reader"},
        {{"Generic NFC Reader", "Contactless NFC Reader 0"}, "Contactless NFC Reader 0", ""},
        {{"Contactless NFC Reader 0", "Generic NFC Reader"}, "Contactless NFC Reader 0", ""},
        {{"First NFC", "Second NFC"}, "First NFC", ""},
        {{"Smart Card Reader", "Second NFC", "First NFC"}, "Second NFC", ""},
        {{"Smart Card Reader"}, "", "found PC/SC readers, but none looked like an NFC/contactless reader"},
        {{}, "", "no PC/SC readers found"},
    };
    for (const auto& c : cases) {
        auto chosen = choose_reader(c.names);
        if (c.chosen.empty()) {
            // The streamed value is evaluated only when the assertion fails, that is, when there
            // is a chosen name to dereference. ASSERT rather than EXPECT, since the next line
            // reads an error that exists only on failure.
            ASSERT_FALSE(chosen.ok()) << *chosen;
            EXPECT_EQ(chosen.error().text(), c.error);
        } else {
            ASSERT_TRUE(chosen.ok()) << chosen.error().text();
            EXPECT_EQ(*chosen, c.chosen);
        }
    }
}

// The name holds a lone 0xE9 byte, which is not valid UTF-8. Scoring may replace such bytes, but
// the result must keep them, because PC/SC finds a reader by its exact name.
TEST(ChooseReader, KeepsTheRawNameForConnecting) {
    std::string name = "Caf\xE9 NFC";
    auto chosen = choose_reader({name});
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(*chosen, name);
}


TEST(SplitMultiString, ReadsNamesUpToTheEmptyOne) {
    // The s suffix keeps the embedded NULs; a plain literal converted to a string would stop at
    // the first one.
    EXPECT_EQ(split_multi_string("A 00 00\0B 01 00\0\0"s),
              (std::vector<std::string>{"A 00 00", "B 01 00"}));
    EXPECT_EQ(split_multi_string("\0"s), std::vector<std::string>{});
    EXPECT_EQ(split_multi_string(""), std::vector<std::string>{});
    // A last name without a terminator still counts.
    EXPECT_EQ(split_multi_string("only"), std::vector<std::string>{"only"});
    // The empty name after "A" ends the list, so "B" is never reached.
    EXPECT_EQ(split_multi_string("A\0\0B\0\0"s), std::vector<std::string>{"A"});
}

// A raw card answer, UID bytes followed by a two-byte status word, with either the UID text or the
// error expected from it.
struct ResponseCase {
    std::vector<std::uint8_t> bytes;
    std::string uid;  // empty: the error below
    std::string error;
};

// The status is judged before the length: 6A 81 alone carries no UID bytes, yet the error names
// the status, while 90 00 alone passes the status check and then fails with a length of 0. Fewer
// than two bytes cannot hold a status at all. Hex output is upper case and zero-padded, so 0x0a
// 0x0b reads 0A0B.
TEST(DecodeUidResponse, AcceptsFourAndSevenByteUidsWith9000) {
    const ResponseCase cases[] = {
        {{0x04, 0xA2, 0x24, 0x1A, 0x6F, 0x2C, 0x80, 0x90, 0x00}, "04A2241A6F2C80", ""},
        {{0xDE, 0xAD, 0xBE, 0xEF, 0x90, 0x00}, "DEADBEEF", ""},
        {{0x00, 0x01, 0x0A, 0xFF, 0x90, 0x00}, "00010AFF", ""},
        {{0x6A, 0x81}, "", "GET UID failed: SW=6A81"},
        {{0xDE, 0xAD, 0xBE, 0xEF, 0x63, 0x00}, "", "GET UID failed: SW=6300"},
        {{0xDE, 0xAD, 0xBE, 0xEF, 0x90, 0x01}, "", "GET UID failed: SW=9001"},
        {{0x0a, 0x0b}, "", "GET UID failed: SW=0A0B"},
        {{0x90}, "", "short APDU response"},
        {{}, "", "short APDU response"},
        {{0x90, 0x00}, "", "unexpected UID length: 0 bytes"},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x90, 0x00}, "", "unexpected UID length: 5 bytes"},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x90, 0x00}, "",
         "unexpected UID length: 10 bytes"},
    };
    for (const auto& c : cases) {
        auto uid = decode_uid_response(c.bytes);
        if (c.uid.empty()) {
            ASSERT_FALSE(uid.ok()) << uid_text(*uid);
            EXPECT_EQ(uid.error().text(), c.error);
        } else {
            ASSERT_TRUE(uid.ok()) << uid.error().text();
            EXPECT_EQ(uid_text(*uid), c.uid);
        }
    }
}

TEST(DecodeUidResponse, ReadsOnlyTheBytesTheCardReturned) {
    // The receive buffer is larger than the answer; what lies behind the
    // answer must not count.
    std::array<std::uint8_t, RECEIVE_BUFFER_SIZE> buffer{};
    const std::uint8_t answer[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x90, 0x00};
    std::copy(std::begin(answer), std::end(answer), buffer.begin());
    // The span covers just the six answer bytes. Over the whole zero-filled buffer the last two
    // bytes would be 00 00, and these would be taken for the status instead of 90 00.
    auto uid = decode_uid_response(std::span(buffer.data(), sizeof answer));
    ASSERT_TRUE(uid.ok());
    EXPECT_EQ(uid_text(*uid), "DEADBEEF");
}

// The code is a long, wide enough on 64-bit Linux to hold both sign-extended codes and values
// beyond 32 bits.
struct CodeCase {
    long code;
    std::string text;
};

// The lookup has to accept a sign-extended code, where 0x8010001D arrives as a negative long, but
// must not simply cut the value to 32 bits: 0x180100069 would then pass for 0x80100069, the
// removed-card code. Anything unlisted, 0 included, gets the same text as SCARD_F_UNKNOWN_ERROR,
// so that text does not identify a code.
TEST(PcscErrorText, GivesTheDocumentedDescriptions) {
    const CodeCase cases[] = {
        {SCARD_E_NO_SERVICE, "The Smart card resource manager is not running"},
        {SCARD_W_REMOVED_CARD, "The smart card has been removed, so further communication is not possible"},
        {SCARD_F_UNKNOWN_ERROR, "An internal error has been detected, but the source is unknown"},
        {SCARD_F_INTERNAL_ERROR, "An internal consistency check failed"},
        {SCARD_E_CANCELLED, "The action was canceled by an SCardCancel request"},
        {SCARD_E_NO_SMARTCARD, "The operation requires a smart card, but no smart card is currently in the device"},
        {SCARD_E_UNKNOWN_READER, "The specified reader name is not recognized"},
        {SCARD_E_SHARING_VIOLATION,
         "The smart card cannot be accessed because of other outstanding connections"},
        {SCARD_E_READER_UNAVAILABLE, "The specified reader is not currently available for use"},
        {SCARD_E_NO_READERS_AVAILABLE, "No smart card reader is available"},
        {SCARD_E_SERVICE_STOPPED, "The smart card resource manager has shut down"},
        {SCARD_E_UNEXPECTED, "An unexpected card error has occurred"},
        {SCARD_F_COMM_ERROR, "An internal communications error has been detected"},
        {SCARD_P_SHUTDOWN, "The operation has been aborted to allow the server application to exit"},
        {SCARD_W_UNRESPONSIVE_CARD, "The smart card is not responding to a reset"},
        {SCARD_W_UNPOWERED_CARD,
         "Power has been removed from the smart card, so that further communication is not possible"},
        {SCARD_W_RESET_CARD, "The smart card was reset"},
        {SCARD_W_CARD_NOT_AUTHENTICATED, "No PIN was presented to the smart card"},
        {0x80100022, "This smart card does not support the requested feature"},
        {0x80100072, "The new cache item exceeds the maximum per-item size defined for the cache"},
        // The same codes after a trip through a signed 32-bit type.
        {static_cast<std::int32_t>(0x8010001D), "The Smart card resource manager is not running"},
        // No PC/SC codes.
        {0x80100035, "An internal error has been detected, but the source is unknown"},
        {0x80100064, "An internal error has been detected, but the source is unknown"},
        {0x80100073, "An internal error has been detected, but the source is unknown"},
        {0, "An internal error has been detected, but the source is unknown"},
        {-1, "An internal error has been detected, but the source is unknown"},
        {0x180100069L, "An internal error has been detected, but the source is unknown"},
    };
    // Hex output lets a failing code be compared directly with the values in the table and the
    // PC/SC headers.
    for (const auto& c : cases) EXPECT_EQ(pcsc_error_text(c.code), c.text) << std::hex << c.code;
}


}  // namespace
}  // namespace kiosk_input
