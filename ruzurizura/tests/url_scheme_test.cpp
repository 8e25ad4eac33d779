// The one lower-casing of URL schemes.
#include "url_scheme.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace ruzurizura;

TEST(UrlScheme, TheTextBeforeTheFirstColonInLowerCase) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"HTTPS://kiosk.example:8443/a", "https"},
        {"File:///srv/a.html", "file"},
        {"JavaScript:alert('a:b')", "javascript"},
        {":x", ""},
        {" Http://a/", " http"},
        {"kiosk.example", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, scheme] : cases) EXPECT_EQ(url_scheme(url), scheme) << url;
    EXPECT_EQ(lowercase_scheme("HtTp"), "http");
}

}  // namespace
