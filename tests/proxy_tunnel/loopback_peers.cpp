#include "loopback_peers.h"

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace orvanto::test {

namespace {
// The turn-taking lock of the connection whose script runs on this thread.
thread_local std::mutex* t_connection_mutex = nullptr;
}  // namespace

ScriptedServer::ScriptedServer(Script script) : m_script(std::move(script)), m_acceptor(m_context) {
    tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    m_acceptor.open(loopback.protocol());
    m_acceptor.bind(loopback);
    m_acceptor.listen();
    m_port = m_acceptor.local_endpoint().port();
    m_accept_thread = std::thread([this] { accept_loop(); });
}

void ScriptedServer::accept_loop() {
    for (;;) {
        auto connection = std::make_shared<Connection>(m_context);
        std::error_code ec;
        m_acceptor.accept(connection->socket, ec);
        if (m_stopping || ec) return;
        ++m_connections;
        std::lock_guard lock(m_mutex);
        m_sockets.push_back(connection);
        m_threads.emplace_back([this, connection] {
            t_connection_mutex = &connection->mutex;
            m_script(connection->socket);
            std::lock_guard turn(connection->mutex);
            std::error_code ignored;
            connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
        });
    }
}

ScriptedServer::~ScriptedServer() {
    m_stopping = true;
    {
        // Wakes the blocking accept.
        asio::io_context context;
        tcp::socket wake(context);
        std::error_code ignored;
        wake.connect({asio::ip::address_v4::loopback(), m_port}, ignored);
    }
    m_accept_thread.join();
    std::lock_guard lock(m_mutex);
    for (auto& connection : m_sockets) {
        std::lock_guard turn(connection->mutex);
        std::error_code ignored;
        connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    for (auto& thread : m_threads) thread.join();
}

std::string read_request_head(tcp::socket& socket) {
    std::string head;
    char c;
    std::error_code ec;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (asio::read(socket, asio::buffer(&c, 1), ec) != 1) break;
        head += c;
    }
    return head;
}

std::string read_exactly(tcp::socket& socket, std::size_t n) {
    std::string bytes(n, '\0');
    std::error_code ec;
    bytes.resize(asio::read(socket, asio::buffer(bytes), ec));
    return bytes;
}

void write_all(tcp::socket& socket, std::string_view bytes) {
    std::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
}

void reset_connection(tcp::socket& socket) {
    std::unique_lock<std::mutex> turn;
    if (t_connection_mutex != nullptr) turn = std::unique_lock(*t_connection_mutex);
    std::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

void echo_until_eof(tcp::socket& socket) {
    char buffer[16384];
    std::error_code ec;
    for (;;) {
        std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        if (ec) break;
        asio::write(socket, asio::buffer(buffer, n), ec);
        if (ec) return;
    }
    if (ec == asio::error::eof) socket.shutdown(tcp::socket::shutdown_send, ec);
}

void wait_for_close(tcp::socket& socket) {
    char buffer[4096];
    std::error_code ec;
    while (!ec) socket.read_some(asio::buffer(buffer), ec);
}

void Tally::add(std::string_view bytes) {
    length += bytes.size();
    for (unsigned char c : bytes) {
        digest ^= c;
        digest *= 1099511628211ull;
    }
}

Tally tally_of(std::string_view bytes) {
    Tally tally;
    tally.add(bytes);
    return tally;
}

ScriptedServer::Script Drain::script() {
    return [shared = m_shared](tcp::socket& socket) {
        Tally tally;
        char buffer[16384];
        std::error_code ec;
        for (;;) {
            std::size_t n = socket.read_some(asio::buffer(buffer), ec);
            if (ec) break;
            tally.add(std::string_view(buffer, n));
        }
        if (ec != asio::error::eof) return;
        std::lock_guard lock(shared->mutex);
        if (!shared->tally) shared->tally = tally;
        shared->ended.notify_all();
    };
}

std::optional<Tally> Drain::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_shared->mutex);
    m_shared->ended.wait_for(lock, timeout, [&] { return m_shared->tally.has_value(); });
    return m_shared->tally;
}

ScriptedServer::Script send_then_close(std::string bytes) {
    return [bytes = std::move(bytes)](tcp::socket& socket) {
        std::error_code ec;
        char first;
        asio::read(socket, asio::buffer(&first, 1), ec);
        if (ec) return;
        asio::write(socket, asio::buffer(bytes), ec);
        if (ec) return;
        socket.shutdown(tcp::socket::shutdown_send, ec);
        wait_for_close(socket);
    };
}

Client::Client(std::uint16_t port) : m_socket(m_context) {
    m_socket.connect({asio::ip::address_v4::loopback(), port}, m_connect_error);
}

bool Client::send(std::string_view bytes) {
    std::error_code ec;
    asio::write(m_socket, asio::buffer(bytes), ec);
    return !ec;
}

std::optional<std::string> Client::send_and_read_to_end(std::string_view bytes, std::chrono::milliseconds timeout) {
    // Both directions on this thread: an asio socket is not safe for a write on one thread beside
    // a read on another.
    asio::async_write(m_socket, asio::buffer(bytes), [this](std::error_code ec, std::size_t) {
        if (!ec) shutdown_send();
    });
    return read_to_end(timeout);
}

void Client::reset() {
    std::error_code ignored;
    m_socket.set_option(asio::socket_base::linger(true, 0), ignored);
    m_socket.close(ignored);
}

bool Client::run_within(std::chrono::milliseconds timeout, const bool& finished) {
    m_context.restart();
    m_context.run_for(timeout);
    if (finished) return true;
    m_socket.cancel();
    m_context.restart();
    m_context.run();
    return false;
}

bool Client::send_within(std::string_view bytes, std::chrono::milliseconds timeout) {
    bool finished = false;
    std::error_code result;
    asio::async_write(m_socket, asio::buffer(bytes), [&](std::error_code ec, std::size_t) {
        result = ec;
        finished = true;
    });
    return run_within(timeout, finished) && !result;
}

void Client::shutdown_send() {
    std::error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_send, ignored);
}

std::optional<std::string> Client::read_exactly(std::size_t n, std::chrono::milliseconds timeout) {
    std::string bytes(n, '\0');
    bool finished = false;
    std::error_code result;
    std::size_t got = 0;
    asio::async_read(m_socket, asio::buffer(bytes), [&](std::error_code ec, std::size_t size) {
        result = ec;
        got = size;
        finished = true;
    });
    if (!run_within(timeout, finished) || result || got != n) return std::nullopt;
    return bytes;
}

std::optional<std::error_code> Client::read_chunks(std::chrono::milliseconds timeout,
                                                   const std::function<void(std::string_view)>& chunk) {
    std::array<char, 16384> buffer;
    bool finished = false;
    std::error_code end;
    std::function<void()> next = [&] {
        m_socket.async_read_some(asio::buffer(buffer), [&](std::error_code ec, std::size_t n) {
            if (ec) {
                end = ec;
                finished = true;
                return;
            }
            chunk(std::string_view(buffer.data(), n));
            next();
        });
    };
    next();
    if (!run_within(timeout, finished)) return std::nullopt;
    return end;
}

std::optional<std::string> Client::read_to_end(std::chrono::milliseconds timeout) {
    std::string bytes;
    if (!read_chunks(timeout, [&](std::string_view chunk) { bytes.append(chunk); })) return std::nullopt;
    return bytes;
}

std::optional<Tally> Client::tally_to_end(std::chrono::milliseconds timeout) {
    Tally tally;
    auto end = read_chunks(timeout, [&](std::string_view chunk) { tally.add(chunk); });
    if (end != asio::error::eof) return std::nullopt;
    return tally;
}

bool Client::stays_silent(std::chrono::milliseconds time) {
    char c;
    bool anything = false;
    m_socket.async_read_some(asio::buffer(&c, 1), [&](std::error_code ec, std::size_t) {
        if (ec != asio::error::operation_aborted) anything = true;
    });
    m_context.restart();
    m_context.run_for(time);
    m_socket.cancel();
    m_context.restart();
    m_context.run();
    return !anything;
}

std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = char(state >> 24);
    }
    return bytes;
}

}  // namespace orvanto::test
