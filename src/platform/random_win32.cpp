#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

namespace orvanto::platform {

namespace {

using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE, SIZE_T);

// ProcessPrng has no import library entry in mingw-w64, so it is looked up at run time;
// systems without it (before Windows 10, some Wine versions) use the system's preferred
// generator through BCryptGenRandom.
ProcessPrngFunction find_process_prng() {
    HMODULE module = ::LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return nullptr;
    return reinterpret_cast<ProcessPrngFunction>(reinterpret_cast<void*>(::GetProcAddress(module, "ProcessPrng")));
}

}  // namespace

void fill_random(std::span<std::byte> buffer) {
    static const ProcessPrngFunction process_prng = find_process_prng();
    auto* bytes = reinterpret_cast<PBYTE>(buffer.data());
    bool filled = false;
    if (process_prng != nullptr) {
        filled = process_prng(bytes, buffer.size()) != FALSE;
    } else {
        filled = true;
        for (std::size_t offset = 0; filled && offset < buffer.size();) {
            ULONG chunk = buffer.size() - offset > 0x10000000 ? 0x10000000 : static_cast<ULONG>(buffer.size() - offset);
            filled = BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes + offset, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
            offset += chunk;
        }
    }
    if (!filled) {
        // Ids and keys made from anything weaker would not be safe to hand out.
        std::fputs("the system's random source failed\n", stderr);
        std::abort();
    }
}

}  // namespace orvanto::platform
