#include "platform/memory.h"

#include <malloc.h>

namespace orvanto::platform {

void keep_freed_memory_for_reuse() {
    // Up to 64 MiB of freed memory stays with the process; blocks below 16 MiB come from the
    // heap rather than from fresh mappings. The application's working set is a few MiB.
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
}

}  // namespace orvanto::platform
