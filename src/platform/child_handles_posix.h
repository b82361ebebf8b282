#pragma once

// A POSIX child is named by its process id alone (see process.h).

namespace orvanto::platform {

struct ChildHandles {};

}  // namespace orvanto::platform
