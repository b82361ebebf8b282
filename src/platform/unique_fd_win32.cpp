#include "platform/unique_fd.h"

#include <io.h>

namespace orvanto::platform {

// Pipes travel as C runtime descriptors wrapping their handles; closing one closes the handle.
void UniqueFd::reset(int fd) {
    if (m_fd >= 0) ::_close(m_fd);
    m_fd = fd;
}

}  // namespace orvanto::platform
