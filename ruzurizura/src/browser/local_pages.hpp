// The kiosk's own pages: files in the content folder inside its state
// folder, the only file: pages the daemon shows (and the only ones the
// browser's policy lets through, for the packaged state folder).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ruzurizura {

inline constexpr std::string_view CONTENT_FOLDER_NAME = "content";

// `content` in the state folder that STATE_DIRECTORY names (see
// state_directory).
std::filesystem::path content_folder(const char* state_directory_variable);
// The daemon's content folder, from its environment.
std::filesystem::path content_folder_from_environment();

// Whether `url` is a file: URL of a regular file inside `folder`. Only the
// plain form is taken: "file://" with no host, no blanks, controls or
// backslashes anywhere, no "." or ".." segment, no percent-encoded "/",
// "\" or NUL, and valid percent escapes. The decoded path must lie inside
// `folder` as written (what the browser's policy matches) and, with every
// link resolved, inside the folder's real path: a file that is not there,
// or a link that leads out, is refused. An empty `folder` allows nothing.
bool is_local_page(std::string_view url, const std::filesystem::path& folder);

// The file: URL of `file`, an absolute path, percent-encoded but for
// letters, digits, "-._~" and "/".
std::string local_page_url(const std::filesystem::path& file);

}  // namespace ruzurizura
