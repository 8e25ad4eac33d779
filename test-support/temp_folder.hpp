// A test's own folder: made fresh under the system's temporary folder
// ($TMPDIR, else /tmp) with a name no other run shares, and removed with
// everything in it when the test is done, so that a test leaves nothing
// behind whatever it wrote there.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kiosk_test {

class TempFolder {
public:
    // Makes `prefix`-XXXXXX (the X replaced) with mode 0700; throws
    // std::system_error if it cannot.
    explicit TempFolder(std::string_view prefix = "kiosk-test") {
        std::string name = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
        if (!::mkdtemp(name.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
        path_ = name;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    // A path inside the folder: `folder / "state" / "page.json"`.
    std::filesystem::path operator/(const std::filesystem::path& inside) const { return path_ / inside; }

private:
    std::filesystem::path path_;
};

}  // namespace kiosk_test
