#include "app/background_supervision.h"

#include "streaming/supervision.h"

namespace orvanto::app {

// A page's poll timer fires a little late now and then; a poll that late still counts as polling,
// so that its pass and this one never both run for one interval.
constexpr std::chrono::milliseconds POLL_LATENESS{500};

void start_background_supervision(CommandRuntime& runtime) {
    runtime.post_every(SUPERVISION_INTERVAL, [&runtime] {
        if (runtime.page_polled_within(SUPERVISION_INTERVAL + POLL_LATENESS)) return;
        streaming::supervise_sessions(runtime.context().app_state());
        runtime.context().refresh_tray_tooltip();
    });
}

}  // namespace orvanto::app
