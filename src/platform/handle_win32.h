#pragma once

// Win32 resource holders and the text conversions at the layer's edge (Windows build only).

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace orvanto::platform::win32 {

// Owns a kernel handle; nullptr when empty. Handles that report failure as
// INVALID_HANDLE_VALUE are turned into nullptr by from_invalid().
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : m_handle(handle) {}
    static UniqueHandle from_invalid(HANDLE handle) {
        return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.m_handle, nullptr));
        return *this;
    }
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != nullptr; }
    HANDLE release() { return std::exchange(m_handle, nullptr); }
    void reset(HANDLE handle = nullptr) {
        if (m_handle != nullptr) ::CloseHandle(m_handle);
        m_handle = handle;
    }

private:
    HANDLE m_handle = nullptr;
};

// Owns memory that the system allocated for the caller with LocalAlloc.
template <typename T>
class LocalMemory {
public:
    LocalMemory() = default;
    explicit LocalMemory(T* memory) : m_memory(memory) {}
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() {
        if (m_memory != nullptr) ::LocalFree(m_memory);
    }
    T* get() const { return m_memory; }
    // For calls that hand the allocation out through a T** argument.
    T** out() { return &m_memory; }

private:
    T* m_memory = nullptr;
};

// Invalid UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view wide);
// A path from the system's wide text, so that paths are never read through the ANSI code page.
std::filesystem::path path_from_wide(std::wstring_view wide);

// The system's message for a Win32 error code, without trailing white space, then
// " (os error " + code + ")". Its first insert ("%1") reads subject, the file or program the
// failed call was about; inserts without a value read "?".
std::string error_text(DWORD code, std::wstring_view subject = {});
inline std::string last_error_text() { return error_text(::GetLastError()); }

}  // namespace orvanto::platform::win32
