#include "platform/unique_fd.h"

#include <unistd.h>

namespace orvanto::platform {

void FdTraits::close(int fd) noexcept { ::close(fd); }

}  // namespace orvanto::platform
