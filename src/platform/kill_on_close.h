#pragma once

#include <functional>

namespace orvanto::platform {

// Every child must die when the application process ends, however it ends. A child's
// parent-death signal is tied to the thread that created it, not to the process, so children
// are created from one thread that lives as long as the application.

// Runs task on that thread and returns once it has finished. False when the thread could not
// be started (once; it is never tried again): the caller then creates the child itself, without
// the guarantee.
bool run_on_spawner_thread(const std::function<void()>& task);

// In a freshly forked child, before exec (async-signal-safe): asks for SIGKILL when the
// creating thread ends. False when the application (application_pid) has already ended.
bool arm_kill_on_close(int application_pid) noexcept;

}  // namespace orvanto::platform
