#include "platform/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/unique_fd.h"

namespace orvanto::platform {

namespace {

Error os_error(const std::string& what, const std::filesystem::path& path, int code) {
    return make_error(what + " " + path.string() + ": " + std::strerror(code));
}

Result<void> write_all(int fd, std::string_view content, const std::filesystem::path& path) {
    while (!content.empty()) {
        ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return os_error("cannot write", path, errno);
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return success();
}

}  // namespace

Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view content) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temporary = path;
    temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);

    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!file.valid()) return os_error("cannot create", temporary, errno);
    auto fail = [&](Error error) -> Result<void> {
        ::unlink(temporary.c_str());
        return error;
    };
    if (auto written = write_all(file.get(), content, temporary); !written) return fail(make_error(written.error()));
    if (::fsync(file.get()) != 0) return fail(os_error("cannot flush", temporary, errno));
    if (::close(file.release()) != 0) return fail(os_error("cannot close", temporary, errno));
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(os_error("cannot replace", path, errno));

    // The rename itself reaches the disk only with the folder's own flush.
    auto folder = path.parent_path();
    UniqueFd directory(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid()) ::fsync(directory.get());
    return success();
}

Result<void> rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return success();
    if (errno != EINVAL && errno != ENOSYS) return os_error("cannot rename", from, errno);
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) return os_error("cannot rename", from, errno);
    ::unlink(from.c_str());
    return success();
}

}  // namespace orvanto::platform
