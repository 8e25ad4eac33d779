#include "url_scheme.hpp"

#include "text.hpp"

namespace ruzurizura {

std::string lowercase_scheme(std::string_view scheme) { return kiosk_runtime::ascii_lowercase(scheme); }

std::optional<std::string> url_scheme(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return lowercase_scheme(url.substr(0, colon));
}

}  // namespace ruzurizura
