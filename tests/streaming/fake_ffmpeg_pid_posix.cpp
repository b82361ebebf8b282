/*
 * Gives the fake ffmpeg its process id through POSIX getpid.
 */
#include <unistd.h>

int current_process_id() { return static_cast<int>(::getpid()); }
