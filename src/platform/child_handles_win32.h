#pragma once

// What names a running child on Windows besides its id (see process.h).

#include "platform/unique_handle_win32.h"

namespace orvanto::platform {

struct ChildHandles {
    win32::UniqueHandle process;
    win32::UniqueHandle thread;
};

}  // namespace orvanto::platform
