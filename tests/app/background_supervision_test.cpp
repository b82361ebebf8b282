#include "app/background_supervision.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/command_context.h"
#include "app/commands.h"
#include "streaming/store.h"

namespace orvanto::app {
namespace {

using namespace std::chrono_literals;

class CountingContext final : public CommandContext {
public:
    explicit CountingContext(streaming::AppState& state) : m_state(state) {}
    streaming::AppState& app_state() override { return m_state; }
    void refresh_tray_tooltip() override { ++refreshes; }
    std::atomic<int> refreshes{0};

private:
    streaming::AppState& m_state;
};

// The tooltip refresh tells a pass apart: each list_sessions makes one, and each pass of the back
// end's own one more.
TEST(BackgroundSupervision, RunsOnlyWhileNoPagePolls) {
    streaming::AppState state = streaming::create_app_state();
    CountingContext context{state};
    CommandRuntime runtime(context, CommandRuntime::Sizes{2});
    start_background_supervision(runtime);

    int polls = 0;
    const auto polling_end = std::chrono::steady_clock::now() + SUPERVISION_INTERVAL * 3;
    while (std::chrono::steady_clock::now() < polling_end) {
        std::promise<void> answered;
        ASSERT_TRUE(dispatch_command(runtime, Invocation{"list_sessions", nlohmann::json::object(),
                                                         [&](Result<std::string>) { answered.set_value(); }}));
        ASSERT_EQ(answered.get_future().wait_for(10s), std::future_status::ready);
        ++polls;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(context.refreshes, polls) << "a pass of its own ran while the page polled";

    // Nobody polls now: within two intervals and some, the back end's pass has run.
    const auto deadline = std::chrono::steady_clock::now() + SUPERVISION_INTERVAL * 2 + 10s;
    while (context.refreshes == polls && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_GT(context.refreshes, polls);
    runtime.stop();
}

}  // namespace
}  // namespace orvanto::app
