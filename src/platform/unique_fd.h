#pragma once

#include "platform/unique_resource.h"

namespace orvanto::platform {

struct FdTraits {
    using Value = int;
    static int invalid() noexcept { return -1; }
    static void close(int fd) noexcept;  // per platform
};

// Owns one file descriptor; -1 when empty.
using UniqueFd = UniqueResource<FdTraits>;

}  // namespace orvanto::platform
