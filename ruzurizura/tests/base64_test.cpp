// Base64 against the test vectors of RFC 4648 and the input a decoder must
// refuse.
#include "base64.hpp"

#include <gtest/gtest.h>

namespace {

using ruzurizura::base64_decode;
using ruzurizura::base64_encode;

TEST(Base64, RfcVectorsGoBothWays) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        // Every byte value survives, the alphabet's last two characters too.
        {std::string("\x00\xfb\xff\x3e", 4), "APv/Pg=="},
        {"user:p@ss w\xc3\xb6rd", "dXNlcjpwQHNzIHfDtnJk"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(base64_encode(bytes), text) << text;
        EXPECT_EQ(base64_decode(text), bytes) << text;
    }
}

TEST(Base64, RefusesWhatIsNotPaddedBase64) {
    const char* refused[] = {
        "Zg",         // unpadded
        "Zg=",        // short padding
        "Zm9vY",      // length not a multiple of four
        "Zm 9v",      // blank inside
        " Zm9v",      // leading blank, which the block coder would skip
        "Zm9v\n",     // line break
        "Zm9-",       // URL-safe alphabet
        "Z===",       // three padding characters
        "Zg==Zg==",   // padding in the middle
        "=Zg=",       // padding first
        "Zh==",       // "f" with its unused bits set ("Zg==" is the one spelling)
        "Zm9=",       // "fo" likewise ("Zm8=")
        "Zm9vYh==",   // the same after a whole group
    };
    for (const char* text : refused) EXPECT_EQ(base64_decode(text), std::nullopt) << '"' << text << '"';
}

}  // namespace
