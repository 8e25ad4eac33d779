// The management client's URL and proxy rules, as tables of text in and
// decisions out.
#include "server/url_rules.hpp"

#include <map>
#include <utility>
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

namespace ruzurizura {
namespace {

// The proxy variables as the daemon reads them, from the environment to the
// proxy of each request: which names count, which entries of no_proxy let a
// host through directly, and which settings the daemon refuses at its start.
TEST(ProxyVariables, FromTheEnvironmentToEachRequest) {
    struct Case {
        std::map<std::string, std::string> variables;
        std::string url;
        std::optional<Proxy> proxy;  // none: direct
        std::string refusal = {};    // not empty: the start is refused with it
    };
    const std::vector<Case> cases = {
        {{}, "http://h/", std::nullopt},
        {{{"http_proxy", "hp:3128"}}, "http://h/", Proxy{"hp", 3128, ""}},
        {{{"http_proxy", "hp:3128"}}, "https://h/", std::nullopt},
        {{{"HTTP_PROXY", "hp:3128"}}, "http://h/", std::nullopt},  // never read
        {{{"https_proxy", "sp"}}, "https://h/", Proxy{"sp", 1080, ""}},
        {{{"HTTPS_PROXY", "http://u:p@sp:8080/"}}, "https://h/", Proxy{"sp", 8080, "u:p"}},
        {{{"https_proxy", "lower:1"}, {"HTTPS_PROXY", "upper:2"}}, "https://h/", Proxy{"lower", 1, ""}},
        {{{"ALL_PROXY", "ap:3"}}, "http://h/", Proxy{"ap", 3, ""}},
        {{{"all_proxy", "ap:3"}, {"https_proxy", "sp:2"}}, "https://h/", Proxy{"sp", 2, ""}},
        {{{"http_proxy", "HTTP://[::1]:8"}}, "http://h/", Proxy{"::1", 8, ""}},
        // no_proxy and NO_PROXY, the lower-case name first.
        {{{"http_proxy", "hp:1"}, {"no_proxy", "h"}}, "http://h:8080/", std::nullopt},
        {{{"http_proxy", "hp:1"}, {"NO_PROXY", "H"}}, "http://h/", std::nullopt},
        {{{"http_proxy", "hp:1"}, {"no_proxy", "x"}, {"NO_PROXY", "h"}}, "http://h/", Proxy{"hp", 1, ""}},
        {{{"http_proxy", "hp:1"}, {"no_proxy", "*"}}, "http://h/", std::nullopt},
        {{{"http_proxy", "hp:1"}, {"no_proxy", "*.example"}}, "http://a.example/", Proxy{"hp", 1, ""}},
        // Address ranges, for hosts given as addresses.
        {{{"http_proxy", "hp:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://10.20.30.40/", std::nullopt},
        {{{"http_proxy", "hp:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://11.0.0.1/", Proxy{"hp", 1, ""}},
        {{{"http_proxy", "hp:1"}, {"NO_PROXY", "example.org, 192.168.4.0/22"}}, "http://192.168.7.255/", std::nullopt},
        {{{"http_proxy", "hp:1"}, {"no_proxy", "192.168.4.0/22"}}, "http://192.168.8.0/", Proxy{"hp", 1, ""}},
        {{{"http_proxy", "hp:1"}, {"no_proxy", "10.1.2.3/32"}}, "http://10.1.2.3/", std::nullopt},
        {{{"http_proxy", "hp:1"}, {"no_proxy", "0.0.0.0/0"}}, "http://172.16.0.1/", std::nullopt},
        {{{"http_proxy", "hp:1"}, {"no_proxy", "0.0.0.0/0"}}, "http://[fd00::1]/", Proxy{"hp", 1, ""}},
        {{{"http_proxy", "hp:1"}, {"no_proxy", "fd00::/8"}}, "http://[fdab::1]:81/", std::nullopt},
        {{{"http_proxy", "hp:1"}, {"no_proxy", "[fd00::]/8"}}, "http://[fdab::1]/", std::nullopt},
        {{{"http_proxy", "hp:1"}, {"no_proxy", "fd00::/8"}}, "http://[fe80::1]/", Proxy{"hp", 1, ""}},
        {{{"http_proxy", "hp:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://ten.example/", Proxy{"hp", 1, ""}},
        {{{"http_proxy", "hp:1"}, {"no_proxy", "10.0.0.0/33,10.0.0.0/x,h/8"}}, "http://10.0.0.1/", Proxy{"hp", 1, ""}},
        // Proxies the client cannot use are refused at the start.
        {{{"https_proxy", "socks5://u:secret@sp:1080"}}, "https://h/", std::nullopt,
         "unusable proxy in https_proxy or HTTPS_PROXY (only http:// proxies are supported): "
         "proxy scheme \"socks5\" is not supported"},
        {{{"HTTPS_PROXY", "https://sp:443"}}, "https://h/", std::nullopt,
         "unusable proxy in https_proxy or HTTPS_PROXY (only http:// proxies are supported): "
         "proxy scheme \"https\" is not supported"},
        {{{"http_proxy", "SOCKS5H://hp"}}, "http://h/", std::nullopt,
         "unusable proxy in http_proxy (only http:// proxies are supported): proxy scheme \"socks5h\" is not supported"},
        {{{"ALL_PROXY", "http://u:secret@ap:99999"}}, "http://h/", std::nullopt,
         "unusable proxy in all_proxy or ALL_PROXY (only http:// proxies are supported): "
         "invalid proxy \"http://***@ap:99999\": invalid port"},
        // Refused even where no_proxy would leave it unused.
        {{{"https_proxy", "socks5://sp"}, {"no_proxy", "*"}}, "https://h/", std::nullopt,
         "unusable proxy in https_proxy or HTTPS_PROXY (only http:// proxies are supported): "
         "proxy scheme \"socks5\" is not supported"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& [name, value] : c.variables) shown += name + "=" + value + " ";
        const auto environment = read_proxy_environment([&](const char* name) -> const char* {
            const auto it = c.variables.find(name);
            return it == c.variables.end() ? nullptr : it->second.c_str();
        });
        const auto checked = check_proxy_environment(environment);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(checked.ok()) << shown;
            EXPECT_EQ(checked.error().text(), c.refusal) << shown;
            continue;
        }
        ASSERT_TRUE(checked.ok()) << shown << checked.error().text();
        const auto url = parse_request_url(c.url);
        ASSERT_TRUE(url.ok()) << c.url;
        const auto chosen = choose_proxy(*url, environment);
        ASSERT_TRUE(chosen.ok()) << shown << chosen.error().text();
        EXPECT_EQ(*chosen, c.proxy) << shown << c.url;
    }
}

}  // namespace
}  // namespace ruzurizura
