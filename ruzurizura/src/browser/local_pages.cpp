#include "browser/local_pages.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "server/saved_page.hpp"
#include "url_scheme.hpp"

namespace ruzurizura {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view FILE_URL_PREFIX = "file://";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of a plain file: URL, decoded; none for any other form (see
// is_local_page).
std::optional<std::string> plain_file_path(std::string_view url) {
    for (char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        // Browsers drop or rewrite these before they read the URL.
        if (byte <= 0x20 || byte == 0x7f || c == '\\') return std::nullopt;
    }
    if (url_scheme(url) != "file" || url.compare(4, 3, "://") != 0) return std::nullopt;
    std::string_view rest = url.substr(FILE_URL_PREFIX.size());
    // No host: "file://evil/…" names a share elsewhere, and "localhost" is
    // a second spelling the policy's pattern does not cover.
    if (!rest.starts_with('/')) return std::nullopt;
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        if (i + 2 >= rest.size()) return std::nullopt;
        const int high = hex_digit(rest[i + 1]);
        const int low = hex_digit(rest[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        const char decoded = static_cast<char>(high * 16 + low);
        // An encoded separator would make two readings of one path.
        if (decoded == '/' || decoded == '\\' || decoded == '\0') return std::nullopt;
        path += decoded;
        i += 2;
    }
    // "." and ".." segments, plain or encoded ("%2e%2e"), which a browser
    // resolves before it loads the page.
    for (std::size_t start = 1; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = std::string_view(path).substr(start, end - start);
        if (segment == "." || segment == "..") return std::nullopt;
        start = end + 1;
    }
    return path;
}

// Whether `path` lies strictly inside `folder`; both are normal absolute
// paths.
bool strictly_inside(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_relative(folder);
    if (relative.empty() || relative == ".") return false;
    return *relative.begin() != "..";
}

}  // namespace

fs::path content_folder(const char* state_directory_variable) {
    return state_directory(state_directory_variable) / CONTENT_FOLDER_NAME;
}

fs::path content_folder_from_environment() { return content_folder(std::getenv("STATE_DIRECTORY")); }

bool is_local_page(std::string_view url, const fs::path& folder) {
    if (folder.empty() || !folder.is_absolute()) return false;
    const auto path = plain_file_path(url);
    if (!path) return false;
    const fs::path file = fs::path(*path).lexically_normal();
    if (!strictly_inside(file, folder.lexically_normal())) return false;
    std::error_code ec;
    const fs::path real_file = fs::canonical(file, ec);
    if (ec) return false;
    const fs::path real_folder = fs::canonical(folder, ec);
    if (ec || !strictly_inside(real_file, real_folder)) return false;
    return fs::is_regular_file(real_file, ec);
}

std::string local_page_url(const fs::path& file) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string url(FILE_URL_PREFIX);
    for (char c : file.string()) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            url += c;
        } else {
            url += '%';
            url += HEX[byte >> 4];
            url += HEX[byte & 0xF];
        }
    }
    return url;
}

}  // namespace ruzurizura
