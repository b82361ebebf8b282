// orvanto-testhost: the page server that users get, with the real back end behind it, plus two
// routes of its own, so that a browser and the tests drive the program end to end. Not shipped.
//
//   orvanto-testhost --port P [--mock-page]
//     P = 0: any free port. Prints "listening on <port>", then "secret <secret>": every call
//     carries it in X-Orvanto-Secret, and the page gets it from http://127.0.0.1:<port>/#<secret>.
//     --mock-page: the page is served without the host script, so it runs in its mock mode.
//
//   POST /test/pick        body: {"path": "..."} or {"path": null}: what pickPath answers next
//   POST /test/next-pick   what pickPath would answer now

#include <charconv>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include "app/background_supervision.h"
#include "app/command_context.h"
#include "app/command_runtime.h"
#include "app/commands.h"
#include "config/app_context.h"
#include "platform/app_paths.h"
#include "platform/memory.h"
#include "platform/page_server/page_server.h"
#include "streaming/runner.h"
#include "streaming/store.h"

namespace orvanto::testhost {

namespace {

using nlohmann::json;

class HostContext final : public app::CommandContext {
public:
    explicit HostContext(streaming::AppState& state) : m_state(state) {}
    streaming::AppState& app_state() override { return m_state; }
    void refresh_tray_tooltip() override {}  // no tray here

private:
    streaming::AppState& m_state;
};

// The dialogs of a real shell, played by the test: pickPath answers what /test/pick set last.
class TestPageHost final : public platform::PageBridgeHost {
public:
    void pick_path(const platform::PickPathRequest&, std::shared_ptr<platform::BridgeReply> reply) override {
        reply->resolve_json(current_pick());
    }
    void open_url(const std::string&, std::shared_ptr<platform::BridgeReply> reply) override {
        reply->resolve_json("null");
    }

    Result<std::string> set_pick(std::string_view body) {
        // nlohmann's reader takes a NUL byte for the end of its input.
        json value = body.find('\0') == std::string_view::npos ? json::parse(body, nullptr, false) : json();
        if (!value.is_object() || !value.contains("path") || !(value["path"].is_string() || value["path"].is_null()))
            return make_error("expected {\"path\": text or null}");
        std::lock_guard guard(m_mutex);
        m_pick = value["path"].dump();
        return std::string("null");
    }

    std::string current_pick() {
        std::lock_guard guard(m_mutex);
        return m_pick;
    }

private:
    std::mutex m_mutex;
    std::string m_pick = "null";
};

struct Arguments {
    std::uint16_t port = 0;
    bool mock_page = false;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
    Arguments arguments;
    bool has_port = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--mock-page") {
            arguments.mock_page = true;
        } else if (argument == "--port" && i + 1 < argc) {
            const std::string_view text = argv[++i];
            unsigned value = 0;
            auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
            arguments.port = static_cast<std::uint16_t>(value);
            has_port = true;
        } else {
            return std::nullopt;
        }
    }
    if (!has_port) return std::nullopt;
    return arguments;
}

}  // namespace

int run(int argc, char** argv) {
    auto arguments = parse_arguments(argc, argv);
    if (!arguments) {
        std::cerr << "usage: orvanto-testhost --port P [--mock-page]   (0 picks a free port)\n";
        return 2;
    }

    // The same data folder and start-up load as the application.
    streaming::AppState state = streaming::create_app_state();
    auto context_config = config::build_app_context();
    if (auto folder = platform::application_data_folder(context_config.identity.identifier)) {
        std::error_code ignored;
        std::filesystem::create_directories(*folder, ignored);
        streaming::load_sessions(state, *folder / "sessions.json");
    }

    HostContext context(state);
    app::CommandRuntime runtime(context);
    app::start_background_supervision(runtime);
    TestPageHost page_host;

    platform::PageServerOptions options;
    options.port = arguments->port;
    options.host_script = !arguments->mock_page;
    options.access = context_config.access;
    options.plugins = {platform::ShellPlugin::dialog, platform::ShellPlugin::opener};
    options.invoke = [&runtime](Invocation& invocation) {
        return app::dispatch_command(runtime, std::move(invocation));
    };
    options.host = &page_host;
    options.routes = {
        {"/test/pick", [&page_host](std::string_view body) { return page_host.set_pick(body); }},
        {"/test/next-pick", [&page_host](std::string_view) { return Result<std::string>(page_host.current_pick()); }},
    };
    auto server = platform::PageServer::start(std::move(options));
    if (!server) {
        std::cerr << "orvanto-testhost: " << server.error() << "\n";
        return 1;
    }
    std::cout << "listening on " << (*server)->port() << "\nsecret " << (*server)->secret() << std::endl;

    asio::io_context io;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code&, int) { io.stop(); });
    io.run();

    (*server)->stop();
    // Like the application's exit: no ffmpeg outlives the host.
    streaming::stop_all_sessions(state);
    runtime.stop();
    return 0;
}

}  // namespace orvanto::testhost

int main(int argc, char** argv) {
    orvanto::platform::keep_freed_memory_for_reuse();
    return orvanto::testhost::run(argc, argv);
}
