// Reading and replacing the daemon's small files: the configuration file
// on the boot partition and the state it keeps between runs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"

namespace ruzurizura {

struct MissingFile {
    friend bool operator==(const MissingFile&, const MissingFile&) = default;
};
// A file that is there but cannot be used, and why.
struct RefusedFile {
    std::string reason;
    friend bool operator==(const RefusedFile&, const RefusedFile&) = default;
};
using FileRead = std::variant<MissingFile, RefusedFile, std::string>;

// Reads a regular file (after following links) of at most `max_bytes`.
// Never blocks on a FIFO or device: the open does not wait for a writer,
// and anything but a regular file is refused before a byte is read.
// Reasons: "unreadable: {errno text}", "not a regular file", "larger than
// {max_bytes} bytes".
FileRead read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Reads a file whole, however long: for /proc, whose files give no size
// and whose socket tables have no fixed bound. None if it cannot be opened.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` so that a reader finds either the old
// content or the new, whole, even if the writer dies or the power fails
// half-way: the bytes go to the temporary file ".{name}.tmp" beside it,
// which is synced, renamed over `path`, and the directory synced. The
// temporary file is created anew (O_EXCL, O_NOFOLLOW) with mode 0600: what
// a writer that died left there, or a link put in its place, is removed
// first and never read or followed. One writer per file at a time.
kiosk_runtime::Status replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ruzurizura
