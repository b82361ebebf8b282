#include "platform/unique_fd.h"

#include <io.h>

namespace orvanto::platform {

// Pipes travel as C runtime descriptors wrapping their handles; closing one closes the handle.
void FdTraits::close(int fd) noexcept { ::_close(fd); }

}  // namespace orvanto::platform
