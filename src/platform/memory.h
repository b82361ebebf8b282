#pragma once

namespace orvanto::platform {

// The page lists every session every few seconds, and each list copies them all. Left to its
// defaults the allocator hands that memory back to the system after each list and takes it
// again, page fault by page fault, which costs several times the copy itself. Call once at start.
void keep_freed_memory_for_reuse();

}  // namespace orvanto::platform
