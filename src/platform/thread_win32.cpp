#include "platform/thread.h"

#include <process.h>

#include <string>

#include "platform/handle_win32.h"

namespace orvanto::platform {

namespace {

struct ThreadStart {
    std::wstring name;
    std::function<void()> body;
};

unsigned __stdcall thread_main(void* argument) {
    auto* start = static_cast<ThreadStart*>(argument);
    // SetThreadDescription exists from Windows 10 1607 on; older systems keep threads unnamed.
    using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    if (HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
        auto describe =
            reinterpret_cast<Describe>(reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
        if (describe != nullptr) describe(::GetCurrentThread(), start->name.c_str());
    }
    start->body();
    return 0;
}

}  // namespace

Result<void> run_on_thread_and_wait(std::string_view name, std::size_t stack_size, std::function<void()> body) {
    ThreadStart start{win32::to_wide(name), std::move(body)};
    // _beginthreadex rather than CreateThread: the body uses the C runtime. The size is what the
    // thread's stack may grow to, not just its first commit.
    auto handle = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_size), thread_main, &start,
                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) return make_error("failed to spawn thread: " + win32::last_error_text());
    win32::UniqueHandle thread(reinterpret_cast<HANDLE>(handle));
    if (::WaitForSingleObject(thread.get(), INFINITE) != WAIT_OBJECT_0)
        return make_error("failed to wait for the thread: " + win32::last_error_text());
    return success();
}

}  // namespace orvanto::platform
