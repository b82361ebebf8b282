#include "app/startup.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "app/background_supervision.h"
#include "app/command_context.h"
#include "app/command_runtime.h"
#include "app/commands.h"
#include "app/tray.h"
#include "common/identity.h"
#include "platform/app_paths.h"
#include "platform/data_protection.h"
#include "platform/single_instance.h"
#include "platform/thread.h"
#include "streaming/store.h"

namespace orvanto::app {
namespace {

[[noreturn]] void end_start_up(const std::string& message, int exit_code) {
    std::fprintf(stderr, "Orvanto: %s\n", message.c_str());
    std::fflush(nullptr);
    std::_Exit(exit_code);
}

constexpr int FATAL_START_UP_EXIT_CODE = 1;
// How long a later start waits for a running instance that is busy starting up.
constexpr auto INSTANCE_PATIENCE = std::chrono::seconds(10);

// The commands reach the state and the tray through the shell, which only exists once built.
class ShellCommandContext final : public CommandContext {
public:
    explicit ShellCommandContext(std::shared_ptr<streaming::AppState> state) : m_state(std::move(state)) {}

    streaming::AppState& app_state() override { return *m_state; }
    void refresh_tray_tooltip() override {
        if (platform::Shell* shell = m_shell.load()) app::refresh_tray_tooltip(*shell, m_tooltip);
    }
    void attach(platform::Shell& shell) { m_shell.store(&shell); }

private:
    std::shared_ptr<streaming::AppState> m_state;
    std::atomic<platform::Shell*> m_shell{nullptr};
    TrayTooltip m_tooltip;
};

std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

void report_unreachable(const std::string& why) {
    std::fprintf(stderr, "Orvanto: a later start cannot bring this window back: %s\n", one_line(why).c_str());
}

// Two instances on one sessions file lose sessions (the last writer wins), so a later start only
// asks the running one for its window and ends here, before it has loaded or saved anything.
std::unique_ptr<platform::InstanceGuard> claim_single_instance() {
    auto folder = platform::application_data_folder(BUNDLE_IDENTIFIER);
    if (!folder) return nullptr;  // nothing is loaded or saved in this run either
    platform::create_private_folder(*folder);
    auto claim = platform::claim_instance(*folder, INSTANCE_PATIENCE);
    switch (claim.outcome) {
    case platform::InstanceClaimOutcome::first:
        // It runs, but until the socket can be made a later start cannot bring its window back.
        if (!claim.error.empty()) report_unreachable(claim.error);
        return std::move(claim.guard);
    case platform::InstanceClaimOutcome::handed_over: std::fflush(nullptr); std::_Exit(0);
    case platform::InstanceClaimOutcome::held_by_service: {
        const std::string title = "Orvanto runs as a service for this data folder";
        // Without the secret that follows "#": standard error may end up in a log.
        const std::string page = claim.service_address.substr(0, claim.service_address.find('#'));
        std::fprintf(stderr, "Orvanto: %s (%s); its page is at %s\n", title.c_str(), folder->string().c_str(),
                     page.c_str());
        std::fflush(nullptr);
        // Two programs on one sessions file would lose streams: the service's page is the way in.
        platform::show_start_up_message(title,
                                        "Orvanto already runs as a service for the data folder " + folder->string() +
                                            ", so no second one starts here. Its page is at " + claim.service_address +
                                            "\n\nOpen that address in a browser on this computer.");
        std::_Exit(FATAL_START_UP_EXIT_CODE);
    }
    case platform::InstanceClaimOutcome::holder_silent: {
        const std::string title = "Orvanto is already running but does not answer";
        std::fprintf(stderr, "Orvanto: %s: %s\n", title.c_str(), one_line(claim.error).c_str());
        std::fflush(nullptr);
        // A start from the desktop's menu has no terminal: standard error alone reaches nobody.
        platform::show_start_up_message(title, "Another Orvanto holds the data folder " + folder->string() +
                                                   " but did not bring its window back (" + claim.error +
                                                   "). If it hangs, end it, then start Orvanto again.");
        std::_Exit(FATAL_START_UP_EXIT_CODE);
    }
    case platform::InstanceClaimOutcome::unguarded:
        // Later starts are still handed over; only two racing each other can both run.
        std::fprintf(stderr, "Orvanto: the data folder cannot be locked against a second instance: %s\n",
                     one_line(claim.error).c_str());
        return std::move(claim.guard);
    }
    return nullptr;
}

// A failed save, and a file moved aside at start-up, are told where a desktop user looks; the store has
// said it on standard error.
// Commands still answer as if saved, so this is the only sign that changes will be lost.
void show_store_notices_in_window(platform::Shell& app) {
    streaming::set_save_failure_reporter([&app](const std::filesystem::path& file, const std::string& reason) {
        std::string text = "Orvanto cannot save your streams to " + file.string() + ": " + reason +
                           ".\n\nChanges made from now on are lost when Orvanto ends, unless a later save works.";
        app.show_notice("Changes cannot be saved", std::move(text));
    });
    // A file moved aside at start-up would otherwise only show as an empty list, or as stream
    // keys that no longer open, with nothing to say where the old data went.
    // An edit made by hand while Orvanto ran would otherwise be gone at the next save without a word.
    streaming::set_outside_change_reporter(
        [&app](const std::filesystem::path& file, const std::filesystem::path& copy) {
            app.show_notice("Your saved streams were changed outside Orvanto",
                            file.string() +
                                " was changed by another program since Orvanto read it. Orvanto saved its own "
                                "list of streams there; the changed version is kept as " +
                                copy.string() + ".");
        });
    streaming::set_damaged_file_reporter(
        [&app](const std::filesystem::path& file, const std::filesystem::path& copy, const std::string& reason) {
            app.show_notice("Your saved streams could not be read",
                            "Orvanto could not read your streams from " + file.string() + " (" + reason +
                                "), so it starts with an empty list. The file is kept as " + copy.string() + ".");
        });
    platform::set_key_file_reporter(
        [&app](const std::filesystem::path& key_file, const std::filesystem::path& copy, const std::string& problem) {
            app.show_notice("The protection key was replaced",
                            "The key file " + key_file.string() + " " + problem + ". It is kept as " + copy.string() +
                                " and a new key protects stream keys and proxy passwords from now on. Those saved with "
                                "the old key open again once " +
                                copy.string() + " can be read by your account.");
        });
}

}  // namespace

config::AppContext build_context_on_thread(const std::function<config::AppContext()>& build) {
    std::optional<config::AppContext> context;
    std::optional<std::string> panic;
    auto started = platform::run_on_thread_and_wait(CONTEXT_THREAD_NAME, CONTEXT_THREAD_STACK_SIZE, [&] {
        try {
            context.emplace(build());
        } catch (const std::exception& error) {
            panic = error.what();
        } catch (...) {
            panic = "unknown error";
        }
    });
    if (!started) end_start_up(started.error(), FATAL_START_UP_EXIT_CODE);
    if (panic) {
        end_start_up("the generated application context panicked during creation: " + one_line(*panic),
                     CONTEXT_PANIC_EXIT_CODE);
    }
    return std::move(*context);
}

Result<void> setup_app(platform::Shell& app) {
    if (auto folder = platform::application_data_folder(app.context().identity.identifier)) {
        platform::create_private_folder(*folder);
        if (auto* state = app.state<streaming::AppState>()) {
            streaming::load_sessions(*state, *folder / SESSIONS_FILE_NAME);
        }
    }

    if (app.context().default_window_icon.rgba.empty()) {
        return make_error("the configuration has no default window icon");
    }
    ORVANTO_TRY(app.add_tray_icon(tray_icon_options(app)));

    if (platform::Window* window = get_main_window(app)) {
        window->on_event(
            [&app, window](const platform::WindowEvent& event) { handle_main_window_event(app, *window, event); });
    }
    return success();
}

void run(platform::Automation automation) {
    // Lives until the process ends, and with it the hold on the data folder.
    std::unique_ptr<platform::InstanceGuard> instance = claim_single_instance();
    auto state = std::make_shared<streaming::AppState>(streaming::create_app_state());
    // Lives until the process ends: run never returns, so neither is destroyed.
    auto command_context = std::make_shared<ShellCommandContext>(state);
    state->on_streaming = [context = command_context.get()] { context->refresh_tray_tooltip(); };
    auto runtime = std::make_shared<CommandRuntime>(*command_context);

    platform::ShellBuilder builder;
    builder.plugin(platform::ShellPlugin::opener).plugin(platform::ShellPlugin::dialog);
    builder.manage(state);
    builder.setup([runtime](platform::Shell& app) {
        auto set_up = setup_app(app);
        if (set_up) start_streams_at_start_up(*runtime);
        return set_up;
    });
    builder.invoke_handler([runtime](platform::Shell&, Invocation& invocation) {
        return dispatch_command(*runtime, std::move(invocation));
    });
    builder.automation(automation);

    config::AppContext context = build_context_on_thread(config::build_app_context);

    auto shell = builder.build(std::move(context));
    if (!shell) end_start_up("failed to build the application: " + shell.error(), FATAL_START_UP_EXIT_CODE);
    command_context->attach(**shell);
    // A hidden window's view may stop its timers, and with them the page's poll.
    start_background_supervision(*runtime);
    show_store_notices_in_window(**shell);
    if (instance) {
        platform::Shell* app = shell->get();
        auto served = instance->serve(
            [app](const platform::ActivationRequest& request) {
                app->post([app, startup_id = request.startup_id] { handle_activation_request(*app, startup_id); });
            },
            report_unreachable);
        if (!served) report_unreachable(served.error());
    }
    (*shell)->run([instance = instance.get()](platform::Shell& app, const platform::RunEvent& event) {
        // A later start during the stop of every stream would be answered and then see nothing
        // come up: it waits for the lock instead and starts afresh once this process has ended.
        if (instance && event.kind == platform::RunEventKind::exit_requested) instance->stop_serving();
        handle_run_event(app, event);
    });
}

}  // namespace orvanto::app
