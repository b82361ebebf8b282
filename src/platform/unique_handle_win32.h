#pragma once

// The holder of a Win32 kernel handle, without windows.h, so that headers which hold one (process.h)
// pull no Win32 declarations into the code above the platform layer (Windows build only).

#include "platform/unique_resource.h"

namespace orvanto::platform::win32 {

struct KernelHandleTraits {
    using Value = void*;  // HANDLE
    static Value invalid() noexcept { return nullptr; }
    static void close(Value handle) noexcept;  // CloseHandle
};

// Owns a kernel handle; nullptr when empty.
using UniqueHandle = UniqueResource<KernelHandleTraits>;

}  // namespace orvanto::platform::win32
