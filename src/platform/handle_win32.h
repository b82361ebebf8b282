#pragma once

// Win32 resource holders and the text conversions at the layer's edge (Windows build only).

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unique_handle_win32.h"

namespace orvanto::platform::win32 {

// A handle from a call that reports failure as INVALID_HANDLE_VALUE: that failure becomes the empty
// holder.
inline UniqueHandle handle_from_invalid(HANDLE handle) {
    return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Memory that the system allocated for the caller with LocalAlloc.
template <typename T>
struct LocalMemoryTraits {
    using Value = T*;
    static Value invalid() noexcept { return nullptr; }
    static void close(Value memory) noexcept { ::LocalFree(memory); }
};
template <typename T>
using LocalMemory = UniqueResource<LocalMemoryTraits<T>>;

// A search handle of FindFirstFileExW; INVALID_HANDLE_VALUE when empty.
struct FindHandleTraits {
    using Value = HANDLE;
    static Value invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(Value handle) noexcept { ::FindClose(handle); }
};
using UniqueFindHandle = UniqueResource<FindHandleTraits>;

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
