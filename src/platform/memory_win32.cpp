#include "platform/memory.h"

namespace orvanto::platform {

// The Windows heap keeps freed blocks for reuse by itself (its low-fragmentation front end);
// there is nothing to set.
void keep_freed_memory_for_reuse() {}

}  // namespace orvanto::platform
