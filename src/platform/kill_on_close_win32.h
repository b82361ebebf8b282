#pragma once

#include <windows.h>

namespace orvanto::platform::win32 {

// Puts a freshly created child into the one job object of the run, whose handle the
// application never closes: when the application process ends, however it ends, the system
// closes the job and thereby kills every child in it. The job is created on the first call;
// when that fails, no later call tries again and children run without the guarantee.
void assign_to_kill_on_close_job(HANDLE process);

}  // namespace orvanto::platform::win32
