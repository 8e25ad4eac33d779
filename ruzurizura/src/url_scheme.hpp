// The one lower-casing of URL schemes, which compare in any case: for the
// management server's address, the pages the kiosk shows and the rules
// that refuse some of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ruzurizura {

// `scheme` (the text before a URL's ':') in lower case.
std::string lowercase_scheme(std::string_view scheme);

// The scheme of `url` as written, in lower case: the text before its
// first ':'; none when it has no ':'.
std::optional<std::string> url_scheme(std::string_view url);

}  // namespace ruzurizura
