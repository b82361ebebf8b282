#include "app/server.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "app/background_supervision.h"
#include "app/command_context.h"
#include "app/command_runtime.h"
#include "app/commands.h"
#include "common/identity.h"
#include "config/app_context.h"
#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/page_server/page_server.h"
#include "platform/single_instance.h"
#include "streaming/runner.h"
#include "streaming/store.h"

namespace orvanto::app {
namespace {

constexpr int START_FAILURE_EXIT_CODE = 1;
// How long a start waits for a holder of the folder that is busy starting up.
constexpr auto INSTANCE_PATIENCE = std::chrono::seconds(10);

void say(const std::string& text) { std::fprintf(stderr, "orvanto-server: %s\n", text.c_str()); }

// The page's address without its secret, for what may end up in a log.
std::string without_secret(const std::string& address) { return address.substr(0, address.find('#')); }

class ServiceContext final : public CommandContext {
public:
    explicit ServiceContext(streaming::AppState& state) : m_state(state) {}
    streaming::AppState& app_state() override { return m_state; }
    void refresh_tray_tooltip() override {}  // no tray

private:
    streaming::AppState& m_state;
};

// No open dialog and no browser to open here: the page browses through the back end, and opens
// addresses itself.
class ServicePageHost final : public platform::PageBridgeHost {
public:
    void pick_path(const platform::PickPathRequest&, std::shared_ptr<platform::BridgeReply> reply) override {
        reply->resolve_json("null");
    }
    void open_url(const std::string&, std::shared_ptr<platform::BridgeReply> reply) override {
        reply->resolve_json("null");
    }
};

// Two programs on one sessions file lose streams: the first one keeps the folder.
std::unique_ptr<platform::InstanceGuard> claim_folder(const std::filesystem::path& folder) {
    auto claim = platform::claim_instance(folder, INSTANCE_PATIENCE, platform::InstanceAsk::identify);
    switch (claim.outcome) {
    case platform::InstanceClaimOutcome::first: return std::move(claim.guard);
    case platform::InstanceClaimOutcome::held_by_service:
        say("Orvanto already runs as a service for the data folder " + folder.string() + "; its page is at " +
            without_secret(claim.service_address));
        return nullptr;
    case platform::InstanceClaimOutcome::handed_over:
        say("Orvanto runs on the desktop for the data folder " + folder.string() +
            "; quit it there before starting the service");
        return nullptr;
    case platform::InstanceClaimOutcome::holder_silent:
        say("another Orvanto holds the data folder " + folder.string() + " but does not answer (" + claim.error +
            "); if it hangs, end it, then start again");
        return nullptr;
    case platform::InstanceClaimOutcome::unguarded:
        say("the data folder cannot be locked against a second Orvanto: " + claim.error);
        return std::move(claim.guard);
    }
    return nullptr;
}

// $XDG_RUNTIME_DIR/orvanto-server.address, or nothing where the variable names no whole path.
std::optional<std::filesystem::path> address_file() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
    return std::filesystem::path(runtime) / std::string(ADDRESS_FILE_NAME);
}

}  // namespace

int run_server(const ServerOptions& options) {
    // First: a stop asked for while it starts (systemd's, right after the start) is kept for the
    // wait below instead of ending the process before the streams are stopped and saved.
    asio::io_context io;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code&, int) { io.stop(); });

    const config::AppContext context = config::build_app_context();
    auto data_folder = platform::application_data_folder(context.identity.identifier);
    auto config_folder = platform::application_config_folder(context.identity.identifier);
    if (!data_folder || !config_folder) {
        say("no home folder can be found, so there is no data folder to keep the streams in");
        return START_FAILURE_EXIT_CODE;
    }
    std::error_code ignored;
    std::filesystem::create_directories(*data_folder, ignored);
    std::unique_ptr<platform::InstanceGuard> guard = claim_folder(*data_folder);
    if (!guard) return START_FAILURE_EXIT_CODE;

    auto secret = load_or_make_page_secret(*config_folder / std::string(PAGE_SECRET_FILE_NAME), options.new_secret);
    if (!secret) {
        say(secret.error());
        return START_FAILURE_EXIT_CODE;
    }

    streaming::AppState state = streaming::create_app_state();
    // The same file as the desktop program's.
    streaming::load_sessions(state, *data_folder / "sessions.json");
    ServiceContext command_context(state);
    CommandRuntime runtime(command_context);
    ServicePageHost page_host;

    platform::PageServerOptions served;
    served.port = options.port;
    served.secret = *secret;
    served.native_dialog = false;
    served.access = context.access;
    served.plugins = {platform::ShellPlugin::dialog, platform::ShellPlugin::opener};
    served.invoke = [&runtime](Invocation& invocation) { return dispatch_command(runtime, std::move(invocation)); };
    served.host = &page_host;
    auto server = platform::PageServer::start(std::move(served));
    if (!server) {
        say(server.error());
        runtime.stop();
        return START_FAILURE_EXIT_CODE;
    }
    const std::string address = (*server)->page_address();

    guard->serve_as_service(address);
    if (auto serving = guard->serve([](const platform::ActivationRequest&) {}); !serving)
        say("a later start cannot be told where the page is: " + serving.error());

    const auto written_address = address_file();
    if (written_address) {
        if (auto written = platform::replace_file_atomically(*written_address, address + "\n"); !written)
            say("cannot write the page's address to " + written_address->string() + ": " + written.error());
    }
    // Once the file is there: who reads the line finds it.
    std::printf("Orvanto's page: %s\n", address.c_str());
    std::fflush(stdout);

    // No page may poll for days: the service supervises its streams itself.
    start_background_supervision(runtime);
    start_streams_at_start_up(runtime);
    io.run();

    // As Quit does: a later start waits for the end, no page can start anything meanwhile, the
    // commands under way finish, then every stream is stopped and saved.
    guard->stop_serving();
    (*server)->stop();
    runtime.stop();
    streaming::stop_all_sessions(state);
    if (written_address) std::filesystem::remove(*written_address, ignored);
    return 0;
}

}  // namespace orvanto::app
