#include "platform/kill_on_close_win32.h"

#include <mutex>

namespace orvanto::platform::win32 {

namespace {

static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);

HANDLE create_kill_on_close_job() {
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // A failure leaves a job without the limit; it is used all the same.
    (void)::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return job;
}

}  // namespace

void assign_to_kill_on_close_job(HANDLE process) {
    // Never closed: releasing it when the process ends is what kills the children.
    static std::once_flag once;
    static HANDLE ffmpeg_job = nullptr;
    std::call_once(once, [] { ffmpeg_job = create_kill_on_close_job(); });
    if (ffmpeg_job != nullptr) (void)::AssignProcessToJobObject(ffmpeg_job, process);
}

}  // namespace orvanto::platform::win32
