// The management client's URL and proxy rules, as tables of text in and
// decisions out.
#include "url_rules.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ruzurizura {
namespace {

TEST(RequestUrl, OnlyTrailingSlashesAreRemoved) {
    EXPECT_EQ(build_request_url("http://h:1/", "/api/v1/input"), "http://h:1/api/v1/input");
    EXPECT_EQ(build_request_url("http://h/kiosk//", "/api/v1/device/config"), "http://h/kiosk/api/v1/device/config");
    EXPECT_EQ(build_request_url("http://h/kiosk/ ", "/api/v1/input"), "http://h/kiosk/ /api/v1/input");
    EXPECT_EQ(build_request_url("", "/api/v1/input"), "/api/v1/input");
    EXPECT_EQ(build_request_url("////", "/api/v1/input"), "/api/v1/input");
}

struct UrlParseCase {
    std::string url;
    std::optional<RequestUrl> parsed;  // none: refused with `error`
    std::string error = {};
};

TEST(RequestUrlParsing, AbsoluteHttpUrlsWithAHostOnly) {
    const std::vector<UrlParseCase> cases = {
        {"http://h/api", RequestUrl{false, "h", 80, "/api"}},
        {"HTTPS://Kiosk.Example:8443/a?b=c#frag", RequestUrl{true, "Kiosk.Example", 8443, "/a?b=c"}},
        {"https://h", RequestUrl{true, "h", 443, "/"}},
        {"http://h?x", RequestUrl{false, "h", 80, "/?x"}},
        {"http://[::1]:81/x", RequestUrl{false, "::1", 81, "/x"}},
        {"http:/api", std::nullopt, "URL has no host"},
        {"http://:80/api", std::nullopt, "URL has no host"},
        {"/api/v1/input", std::nullopt, "URL has no scheme"},
        {"127.0.0.1:80/api", std::nullopt, "URL has no scheme"},
        {"localhost:1/api", std::nullopt, "unsupported URL scheme \"localhost\""},
        {"ftp://h/api", std::nullopt, "unsupported URL scheme \"ftp\""},
        {"http://h:0/", std::nullopt, "invalid port"},
        {"http://h:65536/", std::nullopt, "invalid port"},
        {"http://h:8x/", std::nullopt, "invalid port"},
        {"http://h:/", std::nullopt, "invalid port"},
        {"http://[::1/", std::nullopt, "unterminated IPv6 address"},
        {"http://[x]/", std::nullopt, "invalid IPv6 address"},
        {"http://user:pw@h/", std::nullopt, "URL carries user credentials"},
        {"http://h/a b", std::nullopt, "URL contains a blank or control character"},
        {"http://h/a\r\nX: y", std::nullopt, "URL contains a blank or control character"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_request_url(c.url);
        if (c.parsed) {
            ASSERT_TRUE(parsed.ok()) << c.url << ": " << parsed.error().text();
            EXPECT_EQ(*parsed, *c.parsed) << c.url;
        } else {
            ASSERT_FALSE(parsed.ok()) << c.url;
            EXPECT_EQ(parsed.error().text(), c.error) << c.url;
        }
    }
    EXPECT_EQ((RequestUrl{false, "h", 80, "/x"}).host_field(), "h");
    EXPECT_EQ((RequestUrl{true, "h", 80, "/x"}).host_field(), "h:80");
    EXPECT_EQ((RequestUrl{false, "::1", 8080, "/x"}).absolute(), "http://[::1]:8080/x");
}

TEST(CredentialRedaction, EverythingBeforeTheLastAtSignGoes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://user:secret@proxy:3128", "http://***@proxy:3128"},
        {"http://user:secret@proxy:3128/", "http://***@proxy:3128/"},
        {"user:secret@proxy:3128", "***@proxy:3128"},
        {"HTTPS://u%40x:p%40ss@[::1]:8443/a", "HTTPS://***@[::1]:8443/a"},
        {"http://u:p@ss@proxy", "http://***@proxy"},           // a raw "@" in the password
        {"http://u:pa/ss@proxy:1", "http://***@proxy:1"},      // a raw "/" in the password
        {"socks5://u:p?w@proxy:1080", "socks5://***@proxy:1080"},
        {"http://proxy:3128", "http://proxy:3128"},
        {"proxy", "proxy"},
        {"", ""},
        {"http://h/a@b", "http://***@b"},  // more than needed, never less
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(without_credentials(text), shown) << text;
}

TEST(ProxyEnvironmentReading, NamesAsTheCommonHttpToolsReadThem) {
    const auto read = [](std::map<std::string, std::string> vars) {
        return read_proxy_environment([&](const char* name) -> const char* {
            const auto it = vars.find(name);
            return it == vars.end() ? nullptr : it->second.c_str();
        });
    };
    EXPECT_EQ(read({}), ProxyEnvironment{});
    // Upper-case HTTP_PROXY is never read.
    EXPECT_EQ(read({{"HTTP_PROXY", "p:1"}}), ProxyEnvironment{});
    EXPECT_EQ(read({{"http_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}, {"ALL_PROXY", "c:3"}, {"NO_PROXY", "d"}}),
              (ProxyEnvironment{"a:1", "b:2", "c:3", "d"}));
    EXPECT_EQ(read({{"https_proxy", "lower:1"}, {"HTTPS_PROXY", "upper:2"}, {"all_proxy", "x:1"}, {"ALL_PROXY", "y:1"},
                    {"no_proxy", "n"}, {"NO_PROXY", "N"}}),
              (ProxyEnvironment{"", "lower:1", "x:1", "n"}));
    // An empty variable counts as unset.
    EXPECT_EQ(read({{"https_proxy", ""}, {"HTTPS_PROXY", "upper:2"}}), (ProxyEnvironment{"", "upper:2", "", ""}));
}

TEST(ProxyChoice, NoProxyListsAndVariablesDecide) {
    struct Case {
        std::string url;
        ProxyEnvironment environment;
        std::optional<Proxy> proxy;
    };
    const ProxyEnvironment all{"hp:1", "sp:2", "ap:3", ""};
    const std::vector<Case> cases = {
        {"http://h/", all, Proxy{"hp", 1, ""}},
        {"https://h/", all, Proxy{"sp", 2, ""}},
        {"http://h/", {"", "sp:2", "ap:3", ""}, Proxy{"ap", 3, ""}},
        {"https://h/", {"hp:1", "", "ap:3", ""}, Proxy{"ap", 3, ""}},
        {"https://h/", {"hp:1", "", "", ""}, std::nullopt},
        {"http://h/", {"", "", "", ""}, std::nullopt},
        {"http://127.0.0.1/", all, Proxy{"hp", 1, ""}},  // loopback is proxied unless listed
        {"http://h/", {"http://u%3A:p%40w@[::1]/", "", "", ""}, Proxy{"::1", 1080, "u::p@w"}},
        {"http://h/", {"HTTP://px", "", "", ""}, Proxy{"px", 1080, ""}},
        {"http://a.kiosk.example/", {"hp:1", "", "", "x, kiosk.example"}, std::nullopt},
        {"http://A.Kiosk.Example./", {"hp:1", "", "", ".kiosk.example"}, std::nullopt},
        {"http://kiosk.example/", {"hp:1", "", "", ".kiosk.example"}, std::nullopt},
        {"http://notkiosk.example/", {"hp:1", "", "", "kiosk.example"}, Proxy{"hp", 1, ""}},
        {"http://127.0.0.1:8/", {"hp:1", "", "", " 10.0.0.1 127.0.0.1"}, std::nullopt},
        {"http://[::1]:8/", {"hp:1", "", "", "[::1]"}, std::nullopt},
        {"http://h/", {"hp:1", "", "", " * "}, std::nullopt},
        {"http://h/", {"hp:1", "", "", "a,*"}, Proxy{"hp", 1, ""}},  // "*" counts only alone
    };
    for (const auto& c : cases) {
        const auto url = parse_request_url(c.url);
        ASSERT_TRUE(url.ok()) << c.url;
        const auto chosen = choose_proxy(*url, c.environment);
        ASSERT_TRUE(chosen.ok()) << c.url << ": " << chosen.error().text();
        EXPECT_EQ(*chosen, c.proxy) << c.url << " no_proxy=" << c.environment.no_proxy;
    }
    const auto url = parse_request_url("http://h/");
    const auto socks = choose_proxy(*url, {"socks5://p:1", "", "", ""});
    ASSERT_FALSE(socks.ok());
    EXPECT_EQ(socks.error().text(), "proxy scheme \"socks5\" is not supported");
    const auto bad_port = choose_proxy(*url, {"p:99999", "", "", ""});
    ASSERT_FALSE(bad_port.ok());
    EXPECT_EQ(bad_port.error().text(), "invalid proxy \"p:99999\": invalid port");
}

}  // namespace
}  // namespace ruzurizura
