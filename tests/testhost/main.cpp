// orvanto-testhost: the embedded page and the command interface behind a loopback HTTP server,
// so that a browser can drive the real back end end to end. Not shipped.
//
//   orvanto-testhost --port P      (P = 0: any free port; prints "listening on <port>" first)
//
//   GET  /<asset path>             the embedded page files; index.html carries the host script
//   POST /invoke/<command>         body: the argument object; 200 + JSON answer, 400 + error text
//   POST /test/pick                body: {"path": "..."} or {"path": null}: what pickPath answers
//   POST /test/next-pick           what the host script's pickPath calls
//
// Every request must name 127.0.0.1 or localhost in Host, and every POST carries application/json.

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/signal_set.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "app/command_context.h"
#include "app/command_runtime.h"
#include "app/commands.h"
#include "config/app_context.h"
#include "config/embedded_assets.h"
#include "platform/app_paths.h"
#include "platform/memory.h"
#include "streaming/runner.h"
#include "streaming/store.h"

namespace orvanto::testhost {

extern const std::string_view HOST_SCRIPT;

namespace {

using asio::awaitable;
using asio::ip::tcp;
using nlohmann::json;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
constexpr std::size_t MAX_BODY_BYTES = 16 * 1024 * 1024;

class HostContext final : public app::CommandContext {
public:
    explicit HostContext(streaming::AppState& state) : m_state(state) {}
    streaming::AppState& app_state() override { return m_state; }
    void refresh_tray_tooltip() override {}  // no tray here

private:
    streaming::AppState& m_state;
};

struct Request {
    std::string method;
    std::string path;  // without query and fragment
    std::string host;
    std::string content_type;
    std::string body;
};

struct Response {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body;
};

std::string_view reason_of(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    default: return "Internal Server Error";
    }
}

std::string serialize(const Response& response) {
    std::string type = response.content_type;
    if (type.starts_with("text/") || type == "application/json") type += "; charset=utf-8";
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reason_of(response.status)) +
                       "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(response.body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    return text + response.body;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string inject_host_script(std::string page) {
    std::string tag = "<script>" + std::string(HOST_SCRIPT) + "</script>";
    // Before anything of the page runs: right after <head>, else at the very start.
    auto head = page.find("<head>");
    if (head == std::string::npos) return tag + page;
    return page.insert(head + 6, tag);
}

// nlohmann's reader takes a NUL byte for the end of its input: "{...}\0junk" would pass.
json parse_body(const std::string& body) {
    if (body.find('\0') != std::string::npos) return json(json::value_t::discarded);
    return json::parse(body, nullptr, false);
}

class Host {
public:
    Host(app::CommandRuntime& runtime) : m_runtime(runtime) {}

    awaitable<Response> handle(Request request) {
        // Only pages of this host may drive it: a foreign name in Host is a rebound DNS name, and
        // a POST that is not JSON could come from another site's form without a CORS preflight.
        if (!is_loopback_host(request.host)) co_return Response{403, "text/plain", "host not allowed"};
        if (request.method == "GET") co_return serve_asset(request.path);
        if (request.method != "POST") co_return Response{405, "text/plain", "method not allowed"};
        if (request.content_type != "application/json")
            co_return Response{415, "text/plain", "the body must be application/json"};
        if (request.path.starts_with("/invoke/"))
            co_return co_await invoke(percent_decode(request.path.substr(8)), request.body);
        if (request.path == "/test/pick") co_return set_pick(request.body);
        if (request.path == "/test/next-pick") co_return Response{200, "application/json", current_pick()};
        co_return Response{404, "text/plain", "not found"};
    }

private:
    static bool is_loopback_host(std::string_view host) {
        auto name = host.substr(0, host.rfind(':'));
        return name == "127.0.0.1" || name == "localhost";
    }

    static Response serve_asset(std::string path) {
        if (path == "/") path = "/index.html";
        auto asset = config::find_embedded_asset(path);
        if (!asset) return Response{404, "text/plain", "not found"};
        if (path == "/index.html") asset->bytes = inject_host_script(std::move(asset->bytes));
        return Response{200, asset->content_type, std::move(asset->bytes)};
    }

    awaitable<Response> invoke(std::string command, const std::string& body) {
        json args = json::object();
        if (!body.empty()) {
            args = parse_body(body);
            if (args.is_discarded()) co_return Response{400, "text/plain", "arguments are not valid JSON"};
        }
        struct Answer {
            bool ok = false;
            std::string text;
        };
        auto executor = co_await asio::this_coro::executor;
        Answer answer = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(
            [&](auto handler) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                auto complete = [shared, executor](Answer a) {
                    asio::post(executor, [shared, a = std::move(a)]() mutable { (*shared)(std::move(a)); });
                };
                Invocation invocation{
                    command, std::move(args), [complete](Result<std::string> result) {
                        complete(result ? Answer{true, result.value()} : Answer{false, result.error()});
                    }};
                if (!app::dispatch_command(m_runtime, std::move(invocation)))
                    complete(Answer{false, command_not_found_text(command)});
            },
            asio::use_awaitable);
        if (answer.ok) co_return Response{200, "application/json", std::move(answer.text)};
        co_return Response{400, "text/plain", std::move(answer.text)};
    }

    Response set_pick(const std::string& body) {
        json value = parse_body(body);
        if (!value.is_object() || !value.contains("path") || !(value["path"].is_string() || value["path"].is_null()))
            return Response{400, "text/plain", "expected {\"path\": text or null}"};
        std::lock_guard<std::mutex> guard(m_pick_mutex);
        m_pick = value["path"].dump();
        return Response{200, "application/json", "null"};
    }

    std::string current_pick() {
        std::lock_guard<std::mutex> guard(m_pick_mutex);
        return m_pick;
    }

    app::CommandRuntime& m_runtime;
    std::mutex m_pick_mutex;
    std::string m_pick = "null";
};

std::optional<Request> parse_head(std::string_view head, std::size_t& content_length) {
    auto line_end = head.find("\r\n");
    auto request_line = head.substr(0, line_end);
    auto first_space = request_line.find(' ');
    auto second_space = request_line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos) return std::nullopt;
    Request request;
    request.method = std::string(request_line.substr(0, first_space));
    std::string_view target = request_line.substr(first_space + 1, second_space - first_space - 1);
    target = target.substr(0, target.find_first_of("?#"));
    if (!target.starts_with("/")) return std::nullopt;
    request.path = std::string(target);

    content_length = 0;
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        auto line = head.substr(pos, end - pos);
        pos = end + 2;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (name == "host") {
            request.host = std::string(value);
        } else if (name == "content-type") {
            request.content_type = std::string(value.substr(0, value.find(';')));
            for (char& c : request.content_type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (name == "content-length") {
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), content_length);
            if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
        } else if (name == "transfer-encoding") {
            return std::nullopt;  // bodies come with a length here
        }
    }
    return request;
}

awaitable<void> serve_connection(tcp::socket socket, Host& host) {
    asio::streambuf buffer(MAX_HEADER_BYTES + MAX_BODY_BYTES);
    auto [read_error, head_size] = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", use_tuple);
    if (read_error) co_return;
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_size);
    buffer.consume(head_size);

    Response response;
    std::size_t content_length = 0;
    auto request = parse_head(head, content_length);
    if (!request) {
        response = Response{400, "text/plain", "malformed request"};
    } else if (content_length > MAX_BODY_BYTES) {
        response = Response{413, "text/plain", "request body too large"};
    } else {
        if (buffer.size() < content_length) {
            auto [body_error, ignored] = co_await asio::async_read(
                socket, buffer, asio::transfer_exactly(content_length - buffer.size()), use_tuple);
            if (body_error) co_return;
        }
        request->body.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + content_length);
        response = co_await host.handle(std::move(*request));
    }
    std::string text = serialize(response);
    co_await asio::async_write(socket, asio::buffer(text), use_tuple);
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

awaitable<void> accept_loop(tcp::acceptor& acceptor, Host& host) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(use_tuple);
        if (error) {
            if (!acceptor.is_open()) co_return;
            continue;
        }
        asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), host), asio::detached);
    }
}

std::optional<std::uint16_t> parse_port(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) != "--port") continue;
        std::string_view text = argv[i + 1];
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
        return static_cast<std::uint16_t>(value);
    }
    return std::nullopt;
}

}  // namespace

int run(int argc, char** argv) {
    auto port = parse_port(argc, argv);
    if (!port) {
        std::cerr << "usage: orvanto-testhost --port P   (0 picks a free port)\n";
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
    Host host(runtime);

    asio::io_context io;
    tcp::acceptor acceptor(io);
    try {
        tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), *port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    } catch (const std::exception& e) {
        std::cerr << "orvanto-testhost: cannot listen on 127.0.0.1:" << *port << ": " << e.what() << "\n";
        return 1;
    }
    std::cout << "listening on " << acceptor.local_endpoint().port() << std::endl;

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code&, int) {
        std::error_code ignored;
        acceptor.close(ignored);
        io.stop();
    });
    asio::co_spawn(io, accept_loop(acceptor, host), asio::detached);
    io.run();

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
