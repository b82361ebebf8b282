#pragma once

// Another program holding a file open for a while, as a virus scanner, the search indexer or a
// sync client does (Windows build only).

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/handle_win32.h"

namespace orvanto::test {

// How the holder opens the file: its access and what it shares with others.
struct Hold {
    const char* name;
    DWORD access;
    DWORD share;
};

// A scanner or indexer: others may read, but nothing can rename over the file or rename it.
inline const Hold HOLD_AGAINST_MOVES{"against moves", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE};

// Opens the file in another thread; lets go after the given time, or when the holder is dropped.
class FileHolder {
public:
    FileHolder(const std::filesystem::path& path, std::chrono::milliseconds hold_for,
               const Hold& how = HOLD_AGAINST_MOVES) {
        std::promise<bool> opened;
        auto ready = opened.get_future();
        m_thread = std::thread([this, path, hold_for, how, opened = std::move(opened)]() mutable {
            auto file = platform::win32::handle_from_invalid(
                ::CreateFileW(path.c_str(), how.access, how.share, nullptr, OPEN_EXISTING, 0, nullptr));
            opened.set_value(file.valid());
            ::WaitForSingleObject(m_release.get(), static_cast<DWORD>(hold_for.count()));
        });
        m_opened = ready.get();
    }
    ~FileHolder() {
        ::SetEvent(m_release.get());
        m_thread.join();
    }
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;
    bool opened() const { return m_opened; }

private:
    platform::win32::UniqueHandle m_release{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::thread m_thread;
    bool m_opened = false;
};

}  // namespace orvanto::test
