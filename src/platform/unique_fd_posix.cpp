#include "platform/unique_fd.h"

#include <unistd.h>

namespace orvanto::platform {

void UniqueFd::reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

}  // namespace orvanto::platform
