#include "device/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ruzurizura {
namespace {

using kiosk_runtime::Error;
using kiosk_runtime::Status;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, so that a failed close (a lost write) can be seen.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

Error system_error(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

FileRead read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    const int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) {
        if (errno == ENOENT) return MissingFile{};
        return RefusedFile{std::string("unreadable: ") + std::strerror(errno)};
    }
    const FileDescriptor owner(opened);
    const int fd = owner.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return RefusedFile{std::string("unreadable: ") + std::strerror(errno)};
    if (!S_ISREG(st.st_mode)) return RefusedFile{"not a regular file"};
    const auto too_large = [max_bytes] { return RefusedFile{"larger than " + std::to_string(max_bytes) + " bytes"}; };
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
    // The size can change under us: read one byte past the limit to notice.
    std::string bytes(max_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return RefusedFile{std::string("unreadable: ") + std::strerror(errno)};
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) return too_large();
    bytes.resize(got);
    return bytes;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : ".";
    // One name for the temporary file: what a writer that died left there
    // is simply written over by the next one.
    // (Appended piece by piece: g++ 12 warns wrongly of overlap for
    // "." + string&& at -O2.)
    std::string name = ".";
    name += path.filename().string();
    name += ".tmp";
    const std::string temporary = (directory / name).string();
    // Made anew, never opened through a link or over a file someone else
    // put there; a link in its place is removed, not followed. Only the
    // daemon's user reads it.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT && errno != EISDIR)
        return system_error("cannot remove " + temporary);
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return system_error("cannot create " + temporary);
    // Until the rename, a failure leaves nothing behind.
    struct Remove {
        const std::string& path;
        bool armed = true;
        ~Remove() {
            if (armed) ::unlink(path.c_str());
        }
    } remove{temporary};
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_error("cannot write " + temporary);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(file.get()) != 0) return system_error("cannot sync " + temporary);
    if (file.close() != 0) return system_error("cannot close " + temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return system_error("cannot rename " + temporary);
    remove.armed = false;
    // The rename itself is durable only once the directory is synced.
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return system_error("cannot open " + directory.string());
    if (::fsync(dir.get()) != 0) return system_error("cannot sync " + directory.string());
    return Status{};
}

}  // namespace ruzurizura
