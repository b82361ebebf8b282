#include "platform/atomic_file.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "platform/handle_win32.h"

namespace orvanto::platform {

namespace {

using win32::UniqueHandle;

Error file_error(const std::string& what, const std::filesystem::path& path, DWORD code) {
    return make_error(what + " " + win32::to_utf8(path.native()) + ": " + win32::error_text(code, path.native()));
}

bool process_is_running(DWORD pid) {
    UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    // A process that cannot be opened for another reason than its absence is taken as running.
    if (!process.valid()) return ::GetLastError() != ERROR_INVALID_PARAMETER;
    return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// A process killed between creating its temporary file and the rename leaves that file behind.
// The first write of a path in each run removes the ones whose writer is gone.
void remove_stale_temporaries(const std::filesystem::path& path) {
    static std::mutex mutex;
    static std::set<std::filesystem::path> cleaned;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!cleaned.insert(path).second) return;
    }
    const std::wstring prefix = path.filename().native() + L".tmp-";
    std::error_code error;
    auto folder = path.parent_path().empty() ? std::filesystem::path(L".") : path.parent_path();
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::wstring name = entry.path().filename().native();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::size_t dash = name.find(L'-', prefix.size());
        if (dash == std::wstring::npos) continue;
        unsigned long writer = 0;
        try {
            writer = std::stoul(name.substr(prefix.size(), dash - prefix.size()));
        } catch (...) {
            continue;
        }
        if (writer == 0 || writer == ::GetCurrentProcessId()) continue;
        if (!process_is_running(writer)) ::DeleteFileW(entry.path().c_str());
    }
}

// A virus scanner, the search indexer or a sync client opens a file for a moment without letting
// others rename or delete it, and a rename over it or of it fails meanwhile. Such a hold passes
// within a second or two; anything else fails at once. Access is denied for good, too, where a
// folder or a read-only file stands in the way.
bool is_passing_hold(DWORD code, const std::filesystem::path& from, const std::filesystem::path& to) {
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return true;
    if (code != ERROR_ACCESS_DENIED) return false;
    for (const auto& path : {from, to}) {
        DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
            return false;
    }
    return true;
}

// The attempt (0, or an error code), retried for about two seconds while it fails with a code that
// passing() takes for a passing hold; 0, or the last error code.
template <typename Attempt, typename Passing>
DWORD retry_while_held(Attempt attempt, Passing passing) {
    constexpr DWORD PATIENCE_MS = 2000, LONGEST_PAUSE_MS = 250;
    DWORD waited = 0, pause = 10;
    while (true) {
        DWORD code = attempt();
        if (code == 0 || waited >= PATIENCE_MS || !passing(code)) return code;
        ::Sleep(pause);
        waited += pause;
        pause = std::min(pause * 2, LONGEST_PAUSE_MS);
    }
}

DWORD move_file(const std::filesystem::path& from, const std::filesystem::path& to, DWORD flags) {
    return retry_while_held(
        [&]() -> DWORD { return ::MoveFileExW(from.c_str(), to.c_str(), flags) ? 0 : ::GetLastError(); },
        [&](DWORD code) { return is_passing_hold(code, from, to); });
}

// One open and read of the whole file; 0, or the error code with what failed.
DWORD read_once(const std::filesystem::path& path, std::string& content, const char*& what) {
    content.clear();
    what = "cannot open";
    // Shares everything, so that only a holder that refuses readers stands in the way.
    UniqueHandle file = win32::handle_from_invalid(
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return ::GetLastError();
    what = "cannot read";
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0)
        content.reserve(static_cast<std::size_t>(size.QuadPart));
    char buffer[65536];
    while (true) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return ::GetLastError();
        if (got == 0) return 0;
        content.append(buffer, got);
    }
}

}  // namespace

// The file inherits the access rules of its folder, which below the user's application data
// folder admit that user alone.
Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view content) {
    static std::atomic<unsigned> counter{0};
    remove_stale_temporaries(path);
    std::filesystem::path temporary = path;
    temporary += L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);

    UniqueHandle file = win32::handle_from_invalid(
        ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return file_error("cannot create", temporary, ::GetLastError());
    auto fail = [&](Error error) -> Result<void> {
        file.reset();
        ::DeleteFileW(temporary.c_str());
        return error;
    };
    while (!content.empty()) {
        DWORD written = 0;
        DWORD wanted = content.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(content.size());
        if (!::WriteFile(file.get(), content.data(), wanted, &written, nullptr))
            return fail(file_error("cannot write", temporary, ::GetLastError()));
        content.remove_prefix(written);
    }
    if (!::FlushFileBuffers(file.get())) return fail(file_error("cannot flush", temporary, ::GetLastError()));
    if (!::CloseHandle(file.release())) return fail(file_error("cannot close", temporary, ::GetLastError()));
    // Write-through: the call returns once the rename itself is on the disk.
    if (DWORD code = move_file(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(file_error("cannot replace", path, code));
    return success();
}

// A holder that refuses readers fails the open with a sharing violation; a byte range locked
// against others fails the read with a lock violation. Either passes as a rename's hold does.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
    std::string content;
    const char* what = "cannot open";
    DWORD code =
        retry_while_held([&] { return read_once(path, content, what); },
                         [](DWORD code) { return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION; });
    if (code != 0) return file_error(what, path, code);
    return content;
}

Result<void> rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the new name exists.
    if (DWORD code = move_file(from, to, MOVEFILE_WRITE_THROUGH)) return file_error("cannot rename", from, code);
    return success();
}

}  // namespace orvanto::platform
