#pragma once

// In-process peers for the tunnel tests: a scripted TCP server standing in for a proxy or an
// ingest server, and a client standing in for ffmpeg. Loopback only.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvanto::test {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Every accepted connection runs the script on a thread of its own (blocking socket calls).
class ScriptedServer {
public:
    using Script = std::function<void(tcp::socket&)>;
    explicit ScriptedServer(Script script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return m_port; }
    int connections() const { return m_connections.load(); }

private:
    void accept_loop();

    // NB: an asio socket is not safe for a close on one thread beside a shutdown on another, so
    // the script's own close (reset_connection) and the destructor's wake-up take turns.
    struct Connection {
        explicit Connection(asio::io_context& context) : socket(context) {}
        std::mutex mutex;
        tcp::socket socket;
    };

    Script m_script;
    asio::io_context m_context;
    tcp::acceptor m_acceptor;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Connection>> m_sockets;
    std::vector<std::thread> m_threads;
    std::thread m_accept_thread;
};

// Script helpers: all of them stop quietly when the connection fails.
std::string read_request_head(tcp::socket& socket);  // up to and including the blank line
std::string read_exactly(tcp::socket& socket, std::size_t n);
void write_all(tcp::socket& socket, std::string_view bytes);
void echo_until_eof(tcp::socket& socket);    // echoes, then half-closes after the peer's end of stream
void reset_connection(tcp::socket& socket);  // closes so that the peer gets a reset
void wait_for_close(tcp::socket& socket);    // reads and drops until the peer closes

// Length and a 64-bit FNV-1a digest of a byte stream, built up piece by piece.
struct Tally {
    std::size_t length = 0;
    std::uint64_t digest = 14695981039346656037ull;
    void add(std::string_view bytes);
    bool operator==(const Tally&) const = default;
};
Tally tally_of(std::string_view bytes);

// A script that reads everything up to the peer's end of stream and sends nothing, so the peer's
// flow control never depends on ours. wait() gives the tally of the first connection that ended.
class Drain {
public:
    ScriptedServer::Script script();
    std::optional<Tally> wait(std::chrono::milliseconds timeout);

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable ended;
        std::optional<Tally> tally;
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

// A script that waits for the peer's first byte (as an ingest server waits for the client to
// speak, so that nothing can arrive together with a proxy's reply), writes the bytes, half-closes
// and then drains whatever comes.
ScriptedServer::Script send_then_close(std::string bytes);

// A client with time limits on every wait.
class Client {
public:
    explicit Client(std::uint16_t port);
    bool connected() const { return !m_connect_error; }
    std::error_code connect_error() const { return m_connect_error; }
    bool send(std::string_view bytes);
    // Like send, but gives up when the time runs out. Not to be mixed with a read on another thread.
    bool send_within(std::string_view bytes, std::chrono::milliseconds timeout);
    void shutdown_send();
    // Sends the bytes and then ends this direction, while reading everything that comes back up
    // to the peer's end of stream; nothing when it does not come in time.
    std::optional<std::string> send_and_read_to_end(std::string_view bytes, std::chrono::milliseconds timeout);
    // Closes so that the peer gets a reset instead of an end of stream.
    void reset();
    // Nothing when the time runs out or the stream ends first.
    std::optional<std::string> read_exactly(std::size_t n, std::chrono::milliseconds timeout = 5000ms);
    // Everything up to the peer's end of stream; nothing when it does not come in time.
    std::optional<std::string> read_to_end(std::chrono::milliseconds timeout = 5000ms);
    // The tally of everything up to the peer's end of stream; nothing when it does not come in time.
    std::optional<Tally> tally_to_end(std::chrono::milliseconds timeout);
    // True when the peer neither sends nor closes for the whole time.
    bool stays_silent(std::chrono::milliseconds time);

private:
    // Runs the started operation until it sets `finished` or the time runs out (then cancels it).
    bool run_within(std::chrono::milliseconds timeout, const bool& finished);
    // Reads until the stream fails or ends and gives that error; nothing when the time runs out.
    std::optional<std::error_code> read_chunks(std::chrono::milliseconds timeout,
                                               const std::function<void(std::string_view)>& chunk);

    asio::io_context m_context;
    tcp::socket m_socket;
    std::error_code m_connect_error;
};

// Bytes that show corruption and reordering: position-dependent and not periodic at 8192.
std::string pattern_bytes(std::size_t size, unsigned seed);

}  // namespace orvanto::test
