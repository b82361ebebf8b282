#include "platform/page_server/page_server.h"

#include <chrono>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/page_server/page_files.h"
#include "platform/page_server/request_checks.h"

namespace orvanto::platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A request head beyond this size is answered 431.
constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
// A client that has not sent its whole head by then is closed, however slowly it trickles; an
// idle kept-alive connection waits as long for its next request.
constexpr auto HEADER_TIME = 10s;
// Time allowed to read a whole call body once its head is in.
constexpr auto BODY_TIME = 60s;
// Time allowed for writing each response.
constexpr auto WRITE_TIME = 60s;
// At the bound, the oldest connection that has no request under way makes room for a new one,
// so that connections held open cannot shut the page out.
constexpr std::size_t MAX_CONNECTIONS = 256;

// beast::string_view is std::string_view here (BOOST_BEAST_USE_STD_STRING_VIEW).
std::string_view as_view(beast::string_view text) { return text; }

// Lets answers from other threads reach the server's thread while it runs, and drops them after.
class IoGate {
public:
    // Held by shared_ptr and copied into every reply callback, so an answer that arrives after the
    // server stopped still has a gate to ask.
    explicit IoGate(asio::io_context& io) : m_io(&io) {}
    template <class F>
    void post(F&& task) {
        std::lock_guard lock(m_mutex);
        // The mutex orders post against close: once close returns, no task reaches the io_context.
        if (m_io) asio::post(*m_io, std::forward<F>(task));
    }
    void close() {
        std::lock_guard lock(m_mutex);
        m_io = nullptr;
    }

private:
    std::mutex m_mutex;
    asio::io_context* m_io;
};

// An answer defaults to an empty 200 in plain text; refusals override status and body.
struct Answer {
    http::status status = http::status::ok;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
};

Answer refusal(http::status status, std::string text) {
    return Answer{status, "text/plain; charset=utf-8", std::move(text)};
}

class Connection;

}  // namespace

// Owned by PageServer; the server thread gets a raw pointer to it, which stays valid because stop
// joins that thread before Impl can be destroyed.
struct PageServer::Impl {
    PageServerOptions options;
    PageBridge bridge;
    PageFiles files;
    // The concurrency hint 1 matches the single thread that runs it.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::shared_ptr<IoGate> gate = std::make_shared<IoGate>(io);
    // 0 until start reads back the port actually bound.
    std::uint16_t port = 0;
    std::list<std::shared_ptr<Connection>> connections;  // the server's thread only
    std::thread thread;
    // Makes stop run once, whether called directly or by the destructor.
    bool stopped = false;

    Impl(PageServerOptions o, PageBridge b, PageFiles f)
        : options(std::move(o)), bridge(std::move(b)), files(std::move(f)) {}

    void accept();
    void make_room();
    void forget(Connection* connection);
};

namespace {

// Set on every response, served files and answers alike.
void add_common_headers(http::fields& fields) {
    fields.set("Content-Security-Policy", config::PAGE_CONTENT_SECURITY_POLICY);
    fields.set("X-Content-Type-Options", "nosniff");
    fields.set("X-Frame-Options", "DENY");
    fields.set("Referrer-Policy", "no-referrer");
}

// One per accepted socket. It lives while the server's list or a pending handler holds a
// shared_ptr; each handler captures shared_from_this, and end drops it from the list.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, PageServer::Impl& server) : m_stream(std::move(socket)), m_server(server) {}

    // Must run after a shared_ptr owns the object, since read_head calls shared_from_this.
    void start() { read_head(); }
    bool busy() const { return m_busy; }
    // Errors are ignored: the peer may already be gone.
    void close() {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.close();
    }

private:
    // A beast parser reads one message, so each request gets a fresh one; bytes already in
    // m_buffer carry over to the next request of a kept-alive connection. Not busy while waiting,
    // so make_room may close it.
    void read_head() {
        m_busy = false;
        m_parser.emplace();
        m_parser->header_limit(MAX_HEADER_BYTES);
        m_parser->body_limit(m_server.options.max_body_bytes);
        // The timer covers the whole head, however slowly it arrives.
        m_stream.expires_after(HEADER_TIME);
        http::async_read_header(
            m_stream, m_buffer, *m_parser,
            [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_head(error); });
    }

    void on_head(beast::error_code error) {
        // Limit errors are answered, and the connection is then closed.
        if (error == http::error::header_limit)
            return answer(refusal(http::status::request_header_fields_too_large, "the request's headers are too large"),
                          false);
        if (error == http::error::body_limit)
            return answer(refusal(http::status::payload_too_large, "the request body is too large"), false);
        // A message that is not HTTP is answered; a client that went away or ran out of time is not.
        if (error && error.category() == http::make_error_code(http::error::bad_target).category() &&
            error != http::error::end_of_stream && error != http::error::partial_message)
            return answer(refusal(http::status::bad_request, "malformed request"), false);
        // Any other error, a timeout included, closes without an answer.
        if (error) return end();
        m_busy = true;
        const auto& request = m_parser->get();
        // Host and Origin are checked for every request, files included; refusals close the
        // connection.
        if (auto refused = check_caller(request)) return answer(std::move(*refused), false);
        const std::string_view target = as_view(request.target());
        // Query and fragment are cut: "/invoke/x?a=1" gives "/invoke/x".
        const std::string_view path = target.substr(0, target.find_first_of("?#"));
        // Anything that is not a call is a file and must be a GET.
        if (!is_call(path)) {
            if (request.method() != http::verb::get)
                return answer(refusal(http::status::method_not_allowed, "method not allowed"), false);
            return serve_file(path, request);
        }
        if (request.method() != http::verb::post)
            return answer(refusal(http::status::method_not_allowed, "a call must be a POST"), false);
        if (!secrets_equal(m_server.options.secret, as_view(request[SECRET_HEADER])))
            return answer(refusal(http::status::forbidden, std::string(BRIDGE_NOT_AVAILABLE)), false);
        if (!is_json_type(as_view(request[http::field::content_type])))
            return answer(refusal(http::status::unsupported_media_type, "the body must be application/json"), false);
        // A declared length over the bound is refused before any of the body is read; the parser's
        // body_limit still catches bodies without a declared length.
        if (request.has_content_length() && m_parser->content_length() &&
            *m_parser->content_length() > m_server.options.max_body_bytes)
            return answer(refusal(http::status::payload_too_large, "the request body is too large"), false);
        // The client waits for the interim 100 before sending its body; go_on is captured so the
        // response outlives the asynchronous write.
        if (beast::iequals(request[http::field::expect], "100-continue")) {
            // 11 is HTTP/1.1.
            auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            return http::async_write(m_stream, *go_on,
                                     [self = shared_from_this(), go_on](beast::error_code e, std::size_t) {
                                         if (e) return self->end();
                                         self->read_body();
                                     });
        }
        read_body();
    }

    // A call from the page or its like: Host and Origin name this server. A refusal says why.
    std::optional<Answer> check_caller(const http::request<http::string_body>& request) const {
        // Host must name this server at its bound port. Origin may be absent; when present it must
        // name this server too.
        if (!is_own_host(as_view(request[http::field::host]), m_server.port))
            return refusal(http::status::forbidden, "host not allowed");
        auto origin = request.find(http::field::origin);
        if (origin != request.end() && !is_own_origin(as_view(origin->value()), m_server.port))
            return refusal(http::status::forbidden, "origin not allowed");
        return std::nullopt;
    }

    bool is_call(std::string_view path) const {
        // Fixed prefixes, plus exact matches with the configured routes.
        if (path.starts_with("/invoke/") || path.starts_with("/host/")) return true;
        for (const auto& route : m_server.options.routes) {
            if (route.path == path) return true;
        }
        return false;
    }

    void read_body() {
        m_stream.expires_after(BODY_TIME);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_body(error); });
    }

    void on_body(beast::error_code error) {
        if (error == http::error::body_limit)
            return answer(refusal(http::status::payload_too_large, "the request body is too large"), false);
        if (error) return end();
        // The call's answer may come later from another thread and take any time, so no timer runs
        // meanwhile; send sets one for the write.
        m_stream.expires_never();
        auto& request = m_parser->get();
        const std::string_view target = as_view(request.target());
        const std::string path(target.substr(0, target.find_first_of("?#")));
        // nlohmann's reader takes a NUL byte for the end of its input: "{...}\0junk" would pass.
        const std::string& body = request.body();
        // A body with a NUL byte counts as invalid JSON.
        nlohmann::json value = body.find('\0') != std::string::npos ? nlohmann::json(nlohmann::json::value_t::discarded)
                                                                    : nlohmann::json::parse(body, nullptr, false);
        // Only invoke refuses bad JSON here: routes get the raw text, the host paths fail the
        // object test below, and an empty invoke body means {}.
        if (!body.empty() && value.is_discarded() && path.starts_with("/invoke/"))
            return answer(refusal(http::status::bad_request, "arguments are not valid JSON"), keep_alive());
        for (const auto& route : m_server.options.routes) {
            if (route.path != path) continue;
            // A route answers at once on the server thread: its value as JSON, or its error as a
            // 400.
            auto result = route.handle(body);
            if (!result) return answer(refusal(http::status::bad_request, result.error()), keep_alive());
            return answer(Answer{http::status::ok, "application/json; charset=utf-8", std::move(*result)},
                          keep_alive());
        }

        nlohmann::json message;
        if (path.starts_with("/invoke/")) {
            // 8 skips "/invoke/": "/invoke/list%20all" gives the command "list all".
            message = nlohmann::json{{"kind", "invoke"}, {"command", percent_decode(path.substr(8))}};
            message["args"] = body.empty() ? nlohmann::json::object() : std::move(value);
        } else if (path == "/host/pick-path" || path == "/host/open-url") {
            if (!value.is_object())
                return answer(refusal(http::status::bad_request, "expected a JSON object"), keep_alive());
            message = std::move(value);
            // Set after the page's object is taken, so a "kind" sent in the body is overwritten by
            // the one the path names.
            message["kind"] = path == "/host/pick-path" ? "pickPath" : "openUrl";
        } else {
            return answer(refusal(http::status::not_found, "not found"), keep_alive());
        }
        // Only the parsed message is needed from here, and the call may stay pending a long time.
        request.body().clear();
        request.body().shrink_to_fit();

        // Only a weak pointer goes into the reply: if the connection has closed by the time the
        // answer comes, the answer is dropped.
        std::weak_ptr<Connection> weak = shared_from_this();
        const bool keep = keep_alive();
        auto reply = std::make_shared<BridgeReply>(
            BridgeReply::SendResult([weak, gate = m_server.gate, keep](Result<std::string> result) {
                Answer answer = result ? Answer{http::status::ok, "application/json; charset=utf-8", std::move(*result)}
                                       : refusal(http::status::bad_request, result.error());
                gate->post([weak, answer = std::move(answer), keep]() mutable {
                    if (auto self = weak.lock()) self->answer(std::move(answer), keep);
                });
            }));
        // Stateless, so one shared instance serves every connection that has no host; it rejects
        // both outside calls.
        static NoHost no_host;
        // The server has no window of its own, so it passes the access rights' label, which is the
        // one check_operation compares against.
        m_server.bridge.handle_checked(m_server.options.access.window_label, std::move(message),
                                       m_server.options.host ? *m_server.options.host : no_host, std::move(reply));
    }

    struct NoHost final : PageBridgeHost {
        void pick_path(const PickPathRequest&, std::shared_ptr<BridgeReply> reply) override {
            reply->reject("this host has no dialogs");
        }
        void open_url(const std::string&, std::shared_ptr<BridgeReply> reply) override {
            reply->reject("this host cannot open addresses");
        }
    };

    // "%" with two hex digits becomes that byte; anything else stays as written: "a%2Fb" gives
    // "a/b", while "100%" and "%zz" are unchanged.
    static std::string percent_decode(std::string_view text) {
        auto hex = [](char c) {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size()) {
                const int high = hex(text[i + 1]), low = hex(text[i + 2]);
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

    // Follows the request: HTTP/1.1 keeps alive unless it says Connection: close.
    bool keep_alive() const { return m_parser && m_parser->get().keep_alive(); }

    void serve_file(std::string_view path, const http::request<http::string_body>& request) {
        const PageFile* file = m_server.files.find(path);
        if (!file) return answer(refusal(http::status::not_found, "not found"), request.keep_alive());
        const ChosenBody chosen = PageFiles::choose(*file, as_view(request[http::field::accept_encoding]));
        // The body is a span into PageFiles, which lives as long as Impl; nothing is copied per
        // request.
        auto response = std::make_shared<http::response<http::span_body<const char>>>(http::status::ok, 11);
        response->set(http::field::content_type, content_type_of(file->content_type));
        if (!chosen.encoding.empty()) response->set(http::field::content_encoding, chosen.encoding);
        // The bytes differ by Accept-Encoding, so caches must key on it; no-cache requires
        // revalidation before a stored copy is used.
        response->set(http::field::vary, "Accept-Encoding");
        response->set(http::field::cache_control, "no-cache");
        add_common_headers(*response);
        response->body() = std::span<const char>(chosen.bytes.data(), chosen.bytes.size());
        response->keep_alive(request.keep_alive());
        response->prepare_payload();
        send(std::move(response));
    }

    static std::string content_type_of(const std::string& type) {
        // Text types and JSON get their charset named.
        if (type.starts_with("text/") || type == "application/json") return type + "; charset=utf-8";
        return type;
    }

    void answer(Answer answer, bool keep) {
        auto response = std::make_shared<http::response<http::string_body>>(answer.status, 11);
        response->set(http::field::content_type, answer.content_type);
        // Call answers and refusals are never stored.
        response->set(http::field::cache_control, "no-store");
        add_common_headers(*response);
        response->body() = std::move(answer.body);
        response->keep_alive(keep);
        response->prepare_payload();
        send(std::move(response));
    }

    template <class Response>
    void send(std::shared_ptr<Response> response) {
        // Busy until the write completes, so make_room cannot close it mid-answer.
        m_busy = true;
        m_stream.expires_after(WRITE_TIME);
        http::async_write(m_stream, *response,
                          [self = shared_from_this(), response](beast::error_code error, std::size_t) {
                              // The response is captured so it outlives the write; a response
                              // without keep-alive ends the connection.
                              if (error || !response->keep_alive()) return self->end();
                              // Next request on the same connection.
                              self->read_head();
                          });
    }

    void end() {
        close();
        // The caller's captured self keeps the object alive until its handler returns.
        m_server.forget(this);
    }

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    PageServer::Impl& m_server;
    bool m_busy = false;  // a request is being read, answered or written
};

}  // namespace

void PageServer::Impl::accept() {
    // Each completion re-arms the accept; once stop has closed the acceptor the loop ends. A
    // failed accept only skips that socket.
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
        if (!acceptor.is_open()) return;
        if (!error) {
            make_room();
            auto connection = std::make_shared<Connection>(std::move(socket), *this);
            connections.push_back(connection);
            connection->start();
        }
        accept();
    });
}

void PageServer::Impl::make_room() {
    // The list is in accept order, so the first idle connection found is the oldest. When every
    // one is busy none is closed, and the new one is still added.
    if (connections.size() < MAX_CONNECTIONS) return;
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        if ((*it)->busy()) continue;
        auto oldest = *it;
        connections.erase(it);
        // Its pending read then fails, and the forget in its end finds nothing left to remove.
        oldest->close();
        return;
    }
}

void PageServer::Impl::forget(Connection* connection) {
    // Matched by raw pointer, since Connection only knows itself as this.
    connections.remove_if([&](const std::shared_ptr<Connection>& c) { return c.get() == connection; });
}

Result<std::unique_ptr<PageServer>> PageServer::start(PageServerOptions options) {
    // An empty secret is generated; one that was given must pass check_secret_form.
    if (options.secret.empty()) options.secret = new_bridge_token();
    else ORVANTO_TRY(check_secret_form(options.secret));
    auto files = ORVANTO_TRY(PageFiles::build(options.host_script, options.native_dialog));
    // The page's origin is checked here, by Host and Origin, before the bridge sees a call.
    PageBridge bridge(PageOrigin{}, options.secret, options.access, options.plugins, options.invoke);
    auto impl = std::make_unique<Impl>(std::move(options), std::move(bridge), std::move(files));

    // 0 asks for any free port; the one bound is read back below.
    const std::uint16_t asked = impl->options.port;
    beast::error_code error;
    // Loopback only: the server cannot be reached from other machines.
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), asked);
    impl->acceptor.open(endpoint.protocol(), error);
#ifndef _WIN32
    // Only a port left in TIME_WAIT by an earlier run; on Windows this option would let two
    // servers share one port.
    if (!error) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
    if (!error) impl->acceptor.bind(endpoint, error);
    if (!error) impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        const std::string which = asked == 0 ? "a free port" : "port " + std::to_string(asked);
        return make_error("cannot listen on 127.0.0.1 " + which + ": " + error.message());
    }
    impl->port = impl->acceptor.local_endpoint().port();
    impl->accept();
    Impl* raw = impl.get();
    // The thread runs until stop posts io.stop.
    impl->thread = std::thread([raw] { raw->io.run(); });
    return std::make_unique<PageServer>(std::move(impl));
}

PageServer::PageServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

PageServer::~PageServer() { stop(); }

std::uint16_t PageServer::port() const { return m_impl->port; }
const std::string& PageServer::secret() const { return m_impl->options.secret; }

std::string PageServer::page_address() const {
    return "http://127.0.0.1:" + std::to_string(m_impl->port) + "/#" + m_impl->options.secret;
}

void PageServer::stop() {
    if (m_impl->stopped) return;
    m_impl->stopped = true;
    Impl* impl = m_impl.get();
    // The acceptor and the connection list belong to the server's thread, so the shutdown runs
    // there.
    asio::post(impl->io, [impl] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        for (auto& connection : impl->connections) connection->close();
        impl->connections.clear();
        // Ends run, so the join below returns.
        impl->io.stop();
    });
    if (impl->thread.joinable()) impl->thread.join();
    // Closed after the join: answers that arrive later are dropped instead of being posted to a
    // stopped io_context.
    impl->gate->close();
}

}  // namespace orvanto::platform
