/*
 * Gives the fake ffmpeg its process id through Windows GetCurrentProcessId.
 */
#include <windows.h>

int current_process_id() { return static_cast<int>(::GetCurrentProcessId()); }
