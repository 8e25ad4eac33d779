// Which DOM changes a management server's answer may ask for: a plain
// function of the attribute and its new value.
#pragma once

#include <string_view>

namespace ruzurizura {

// Whether setting `attribute` to `value` on an element of the shown page
// would make the page run script in its own origin; such a change is
// refused. Letter case of the name is ignored, and a prefixed name
// ("xlink:href") counts by its local part as well. Refused are:
// - an event handler (a name starting with "on") and "srcdoc", whatever the
//   value;
// - an attribute that holds a URL ("href", "src", "action", "formaction",
//   "data", "poster", "background", "ping", "srcset", …, an SVG animation's
//   "to", "from", "by", "values", and a refresh's URL in "content") when
//   that URL is a javascript: or vbscript: URL, or a data: URL of any type
//   but plain text, CSS, images other than SVG, audio, video and fonts. The
//   URL is read as a browser reads it: leading and trailing blanks and
//   control characters and every tab and line break dropped, the scheme's
//   case ignored.
// Any other change passes ("class", "hidden", "style", an image's "src" or
// a link's "href" of an http URL).
bool dom_change_runs_script(std::string_view attribute, std::string_view value);

}  // namespace ruzurizura
