/*
 * One table checks what dom_change_runs_script answers for an attribute name and its new value:
 * true for a change that must be refused because it could run script, false for one that may pass.
 * The name decides how the value is read. Event handlers and srcdoc are refused whatever they
 * hold, URL attributes by the scheme and media type, list attributes by each URL in them, and
 * content only where it has the form of a refresh. Names that hold no URL, such as title, pass
 * with any text.
 */
#include "server/dom_change_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ruzurizura::dom_change_runs_script;

// One change as it would be asked for, and the answer it must get. The strings go in exactly as
// written, without trimming or lowering, so dealing with case, blanks and control characters is
// left to the function under test.
struct DomChangeCase {
    std::string attribute;
    std::string value;
    bool refused;
};

TEST(DomChangeRules, RefusesEveryChangeThatRunsScriptAndPassesTheRest) {
    // Rows come in near pairs that mark a border. "data:image/png" passes but "data:image/svg+xml"
    // is refused, as SVG can hold script; "javascript: tips" passes in content, but with a delay
    // in front, as in "1.5; JavaScript:alert(1)", it is a refresh and is refused.
    // "java\tscr\nipt:" counts as javascript because URL parsers drop tabs and line breaks. A new
    // attribute or type needs a row on each side of its border.
    const DomChangeCase cases[] = {
        // Changes a kiosk page is made of.
        {"class", "alert", false},
        {"hidden", "", false},
        {"style", "background: url(javascript:alert(1))", false},  // CSS runs no script in Firefox
        {"src", "https://cdn.example/banner.png", false},
        {"src", "/img/banner.png", false},
        {"href", "http://example.org/next", false},
        {"href", "#top", false},
        {"src", "data:image/png;base64,iVBORw0KGgo=", false},
        {"src", "data:,plain", false},
        {"src", "data:text/plain;charset=utf-8,hello", false},
        {"src", "data:video/mp4;base64,AAAA", false},
        {"title", "javascript: the language", false},  // not a URL
        {"value", "javascript:alert(1)", false},
        {"alt", "data:text/html,<b>", false},
        {"srcset", "a.png 1x, b.png 2x", false},
        {"srcset", "data:image/png;base64,AAAA 1x", false},
        {"ping", "https://a.example/p https://b.example/p", false},
        {"content", "width=device-width, initial-scale=1", false},
        {"content", "30; url=https://example.org/", false},
        {"content", "javascript: tips", false},  // not a refresh
        {"values", "0;1;0", false},
        // Event handlers, in any case, whatever they hold.
        {"onclick", "x()", true},
        {"onerror", "", true},
        {"ONLOAD", "go()", true},
        {"OnMouseOver", "go()", true},
        {"xlink:onload", "go()", true},
        // A document of the page's own.
        {"srcdoc", "<script>alert(1)</script>", true},
        {"SrcDoc", "", true},
        // Script URLs in every URL attribute, as a browser reads them.
        {"href", "javascript:alert(document.cookie)", true},
        {"src", "JavaScript:alert(1)", true},
        {"src", "  \x01\x1f javascript:alert(1)", true},
        {"src", "java\tscr\nipt:alert(1)", true},
        {"src", "jav\rascript:alert(1) \x7f", true},
        {"href", "vbscript:msgbox(1)", true},
        {"HREF", "VBScript:msgbox(1)", true},
        {"action", "javascript:alert(1)", true},
        {"formaction", "javascript:alert(1)", true},
        {"data", "javascript:alert(1)", true},
        {"poster", "javascript:alert(1)", true},
        {"background", "javascript:alert(1)", true},
        {"codebase", "javascript:alert(1)", true},
        {"cite", "javascript:alert(1)", true},
        {"xlink:href", "javascript:alert(1)", true},
        {"XLINK:HREF", "data:image/svg+xml,<svg onload=alert(1)>", true},
        {"xml:base", "javascript:alert(1)//", true},
        {"to", "javascript:alert(1)", true},
        {"from", "javascript:alert(1)", true},
        {"values", "https://a.example/;javascript:alert(1)", true},
        {"srcset", "a.png 1x, javascript:alert(1) 2x", true},
        {"imagesrcset", "javascript:alert(1) 1x", true},
        {"ping", "https://a.example/p javascript:alert(1)", true},
        {"archive", "a.jar,javascript:alert(1)", true},
        {"content", "0;url=javascript:alert(1)", true},
        {"content", " 0 , URL = 'javascript:alert(1)'", true},
        {"content", "1.5; JavaScript:alert(1)", true},
        // Data URLs of types that carry script, however written.
        {"src", "data:text/html,<script>alert(1)</script>", true},
        {"src", "DATA:Text/HTML;base64,PHNjcmlwdD4=", true},
        {"src", "data: text/html ;charset=utf-8,<script>", true},
        {"src", "da\nta:text/html,<script>", true},
        {"src", "data:application/xhtml+xml,<html/>", true},
        {"data", "data:image/svg+xml,<svg onload=alert(1)>", true},
        {"src", "data:text/javascript,alert(1)", true},
        {"src", "data:application/javascript,alert(1)", true},
        {"src", "data:text/xml,<x/>", true},
        {"src", "data:application/xml,<x/>", true},
        {"src", "data:text/xsl,<x/>", true},
        {"src", "data:application/rss+xml,<x/>", true},
        {"src", "data:text%2Fhtml,<script>", true},  // a type no browser knows: not taken on trust
        {"src", "data:image/svg,<svg/>", true},
    };
    for (const auto& c : cases) {
        // A non-fatal check, so one run reports all the rows that differ, each with its attribute
        // and value.
        EXPECT_EQ(dom_change_runs_script(c.attribute, c.value), c.refused) << c.attribute << "=" << c.value;
    }
}

}  // namespace
