#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "common/result.h"

namespace orvanto::platform {

// Runs body on a new thread with this name (cut to what the system keeps) and stack size, and
// waits for it to end. The error names why the thread could not be created. body must not throw.
Result<void> run_on_thread_and_wait(std::string_view name, std::size_t stack_size, std::function<void()> body);

}  // namespace orvanto::platform
