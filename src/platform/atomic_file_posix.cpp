#include "platform/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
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

// A process killed between creating its temporary file and the rename leaves that file behind.
// The first write of a path in each run removes the ones whose writer is gone, so an
// application that is killed now and then does not fill its folder over the weeks.
void remove_stale_temporaries(const std::filesystem::path& path) {
    static std::mutex mutex;
    static std::set<std::filesystem::path> cleaned;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!cleaned.insert(path).second) return;
    }
    const std::string prefix = path.filename().string() + ".tmp-";
    std::error_code error;
    auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::size_t dash = name.find('-', prefix.size());
        if (dash == std::string::npos) continue;
        pid_t writer = 0;
        try {
            writer = static_cast<pid_t>(std::stol(name.substr(prefix.size(), dash - prefix.size())));
        } catch (...) {
            continue;
        }
        if (writer <= 0 || writer == ::getpid()) continue;
        if (::kill(writer, 0) != 0 && errno == ESRCH) ::unlink(entry.path().c_str());
    }
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return os_error("cannot open", path, errno);
    std::string content;
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_error("cannot read", path, errno);
        }
        if (got == 0) return content;
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view content) {
    static std::atomic<unsigned> counter{0};
    remove_stale_temporaries(path);
    std::filesystem::path temporary = path;
    temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);

    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
    // Names the folder: that is what a user must mend (read-only, full, someone else's).
    if (!file.valid())
        return os_error("cannot create a file in", path.parent_path().empty() ? "." : path.parent_path(), errno);
    auto fail = [&](Result<void> failure) {
        ::unlink(temporary.c_str());
        return failure;
    };
    if (auto written = write_all(file.get(), content, temporary); !written) return fail(std::move(written));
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
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return success();
    }
    if (errno != EPERM && errno != EOPNOTSUPP) return os_error("cannot rename", from, errno);
    // Nor hard links (FAT, some network and FUSE file systems): look, then rename. Only a name
    // made by someone else between the two is not kept from being replaced.
    struct stat existing {};
    if (::lstat(to.c_str(), &existing) == 0) return os_error("cannot rename", from, EEXIST);
    if (errno != ENOENT) return os_error("cannot rename", from, errno);
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error("cannot rename", from, errno);
    return success();
}

}  // namespace orvanto::platform
