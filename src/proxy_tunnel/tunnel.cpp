#include "proxy_tunnel/tunnel.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/loopback_peer.h"
#include "proxy_tunnel/proxy_stream.h"
#include "proxy_tunnel/runtime.h"

namespace orvanto::proxy_tunnel {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t RELAY_BUFFER_SIZE = 8192;

void report_failure(const std::string& text, const TunnelReport& diagnostics) {
    const std::string line = "proxy tunnel: " + text;
    const std::string stderr_line = line + "\n";
    std::fwrite(stderr_line.data(), 1, stderr_line.size(), stderr);
    std::fflush(stderr);
    if (diagnostics) diagnostics(line);
}

// One connection's handshake with the proxy. Its timer is the handshake's time limit, and also
// how an abort of the tunnel ends it: the timer is made due at once.
struct Handshake {
    Handshake(asio::any_io_executor executor, std::chrono::milliseconds limit)
        : executor(executor), timer(executor, limit) {}
    asio::any_io_executor executor;
    asio::steady_timer timer;
    bool aborted = false;  // on the connection's worker only
};

// The handshakes of one tunnel still under way. A relay that has begun is no longer here: an
// abort leaves it to end by itself.
class PendingHandshakes {
public:
    // False once the tunnel is aborted: the connection is to be closed at once.
    bool add(const std::shared_ptr<Handshake>& handshake) {
        std::lock_guard lock(m_mutex);
        if (m_aborted) return false;
        m_pending.insert(handshake);
        return true;
    }
    void remove(const std::shared_ptr<Handshake>& handshake) {
        std::lock_guard lock(m_mutex);
        m_pending.erase(handshake);
    }
    void abort_all() {
        std::set<std::shared_ptr<Handshake>> ending;
        {
            std::lock_guard lock(m_mutex);
            m_aborted = true;
            ending.swap(m_pending);
        }
        for (const auto& handshake : ending) {
            // A time in the past also ends a wait that has not begun yet.
            asio::post(handshake->executor, [handshake] {
                handshake->aborted = true;
                handshake->timer.expires_at(asio::steady_timer::time_point::min());
            });
        }
    }

private:
    std::mutex m_mutex;
    bool m_aborted = false;
    std::set<std::shared_ptr<Handshake>> m_pending;
};

// What the listener task and its TaskHandle share: the acceptor lives on the task's worker.
struct ListenerState {
    explicit ListenerState(TaskExecutor executor) : executor(executor), acceptor(executor) {}
    TaskExecutor executor;
    tcp::acceptor acceptor;
    bool aborted = false;  // touched on the worker only
    std::shared_ptr<PendingHandshakes> handshakes = std::make_shared<PendingHandshakes>();
};

class ListenerTask final : public TaskHandle {
public:
    explicit ListenerTask(std::shared_ptr<ListenerState> state) : m_state(std::move(state)) {}

    void abort() override {
        m_state->handshakes->abort_all();
        auto close = [state = m_state] {
            state->aborted = true;
            std::error_code ignored;
            state->acceptor.close(ignored);
        };
        if (m_state->executor.running_in_this_thread()) {
            close();
            return;
        }
        // A worker must not wait: two workers aborting each other's listeners would deadlock.
        if (on_runtime_thread()) {
            asio::post(m_state->executor, close);
            return;
        }
        // Any other thread waits, so that the port refuses connections once abort returns.
        std::promise<void> done;
        auto closed = done.get_future();
        asio::post(m_state->executor, [&done, close] {
            close();
            done.set_value();
        });
        closed.wait();
    }

private:
    std::shared_ptr<ListenerState> m_state;
};

// Whether a connection comes from the stream's own ffmpeg. Where that can be told only by the
// process, a connection that comes before the process is known waits for it, as long as a
// handshake may take; so does one whose owner the system cannot name yet.
asio::awaitable<platform::PeerCheck> check_peer(tcp::socket& client, const TunnelClient& served,
                                                const Handshake& handshake, std::chrono::milliseconds limit) {
    std::error_code ec;
    const auto peer = client.remote_endpoint(ec);
    if (ec) co_return platform::PeerCheck{platform::PeerVerdict::unknown, ec.message()};
    const auto local = client.local_endpoint(ec);
    if (ec) co_return platform::PeerCheck{platform::PeerVerdict::unknown, ec.message()};
    if (!peer.address().is_v4() || !local.address().is_v4())
        co_return platform::PeerCheck{platform::PeerVerdict::unknown, "not an IPv4 connection"};
    const platform::AcceptedConnection connection{peer.address().to_v4().to_uint(), peer.port(),
                                                  local.address().to_v4().to_uint(), local.port()};
    constexpr auto PAUSE = std::chrono::milliseconds(20);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer pause(client.get_executor());
    for (;;) {
        platform::PeerCheck check{platform::PeerVerdict::pending, "the stream's ffmpeg has not started"};
        if (served.pid() || !platform::loopback_peer_check_needs_child())
            check = platform::check_loopback_peer(connection, served.pid());
        if (check.verdict != platform::PeerVerdict::pending) co_return check;
        if (handshake.aborted || std::chrono::steady_clock::now() >= deadline)
            co_return platform::PeerCheck{platform::PeerVerdict::unknown, check.detail};
        pause.expires_after(PAUSE);
        co_await pause.async_wait(use_tuple);
    }
}

enum class Side { client, upstream };

// A read or write failure of one of a relay's two connections.
struct RelayFailure : std::system_error {
    RelayFailure(std::error_code code, Side side) : std::system_error(code), side(side) {}
    Side side;
};

// NB: ffmpeg that ends (or closes a connection) with bytes of the ingest still unread resets its
// connection instead of closing it: that is the normal end of that connection, and ffmpeg
// reports its own failures.
bool is_client_ending(const RelayFailure& failure) {
    const std::error_code code = failure.code();
    return failure.side == Side::client && (code == asio::error::connection_reset || code == asio::error::broken_pipe ||
                                            code == asio::error::connection_aborted);
}

// One direction of a relay. A read of the end of stream half-closes the destination; a read or
// write failure throws, which cancels the other direction, which then just stops.
// NB: reads and writes are tried at once and the coroutine waits only when the socket has nothing
// (or no room); going through the event loop for every 8 KiB chunk would halve the throughput.
// The budget makes a busy relay give its worker to the other tasks now and then.
asio::awaitable<void> transfer(tcp::socket& from, tcp::socket& to, Side from_side) {
    constexpr int CHUNKS_BEFORE_YIELD = 32;
    const Side to_side = from_side == Side::client ? Side::upstream : Side::client;
    std::array<char, RELAY_BUFFER_SIZE> buffer;
    std::error_code ec;
    from.non_blocking(true, ec);
    if (ec) throw RelayFailure(ec, from_side);
    to.non_blocking(true, ec);
    if (ec) throw RelayFailure(ec, to_side);
    auto cancelled = [](const asio::cancellation_state& state) {
        return state.cancelled() != asio::cancellation_type::none;
    };
    int budget = CHUNKS_BEFORE_YIELD;
    for (;;) {
        if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        std::size_t n = from.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block) {
            budget = CHUNKS_BEFORE_YIELD;
            auto [wait_error] = co_await from.async_wait(tcp::socket::wait_read, use_tuple);
            if (wait_error == asio::error::operation_aborted) co_return;
            if (wait_error) throw RelayFailure(wait_error, from_side);
            continue;
        }
        if (ec == asio::error::eof) {
            // NB: a peer that has reset already cannot take the half-close; this direction is
            // over either way, and the failure is none of the relay's.
            to.shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
        if (ec) throw RelayFailure(ec, from_side);
        for (std::size_t sent = 0; sent < n;) {
            sent += to.write_some(asio::buffer(buffer.data() + sent, n - sent), ec);
            if (ec == asio::error::would_block) {
                budget = CHUNKS_BEFORE_YIELD;
                auto [wait_error] = co_await to.async_wait(tcp::socket::wait_write, use_tuple);
                if (wait_error == asio::error::operation_aborted) co_return;
                if (wait_error) throw RelayFailure(wait_error, to_side);
            } else if (ec) {
                throw RelayFailure(ec, to_side);
            }
        }
        if (--budget == 0) {
            budget = CHUNKS_BEFORE_YIELD;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    }
}

asio::awaitable<void> relay_tunnel_connection(tcp::socket client, ProxyConfig proxy, std::string target_host,
                                              std::uint16_t target_port, TunnelReport diagnostics,
                                              std::shared_ptr<PendingHandshakes> handshakes,
                                              std::shared_ptr<const TunnelClient> served,
                                              std::chrono::milliseconds handshake_limit) {
    std::error_code ignored;
    auto handshake = std::make_shared<Handshake>(client.get_executor(), handshake_limit);
    if (!handshakes->add(handshake)) {
        client.close(ignored);
        co_return;
    }
    // Another account's program would otherwise stream through the user's proxy, with the user's
    // proxy credentials.
    const platform::PeerCheck peer = co_await check_peer(client, *served, *handshake, handshake_limit);
    if (peer.verdict != platform::PeerVerdict::admitted) {
        handshakes->remove(handshake);
        client.close(ignored);
        if (handshake->aborted || peer.verdict == platform::PeerVerdict::gone) co_return;
        report_failure(peer.verdict == platform::PeerVerdict::refused
                           ? "refused a connection from " + peer.detail + ", which is not this stream's ffmpeg"
                           : "refused a connection whose owner cannot be told: " + peer.detail,
                       diagnostics);
        co_return;
    }
    HandshakeStage stage = HandshakeStage::reaching_proxy;
    auto raced = co_await (open_proxy_stream(proxy, std::move(target_host), target_port, &stage) ||
                           handshake->timer.async_wait(use_tuple));
    handshakes->remove(handshake);
    if (raced.index() == 1) {
        // The proxy's connection, if one was open, closed with the abandoned handshake.
        if (!handshake->aborted) {
            report_failure("proxy handshake timed out after " + std::to_string(handshake_limit.count()) +
                               "ms: " + handshake_stall_reason(proxy, stage),
                           diagnostics);
        }
        client.close(ignored);
        co_return;
    }
    auto upstream = std::move(std::get<0>(raced));
    if (!upstream) {
        // Reported before the close, so that the line is out once the client sees its end of stream.
        report_failure(upstream.error(), diagnostics);
        client.close(ignored);
        co_return;
    }
    tcp::socket& server = *upstream;
    std::string failure;
    auto take = [&failure](const RelayFailure& e) {
        if (!is_client_ending(e)) failure = e.code().message();
    };
    try {
        co_await (transfer(client, server, Side::client) && transfer(server, client, Side::upstream));
    } catch (const RelayFailure& e) {
        take(e);
    } catch (const asio::multiple_exceptions& both) {
        try {
            std::rethrow_exception(both.first_exception());
        } catch (const RelayFailure& e) {
            take(e);
        } catch (...) {}
    }
    if (!failure.empty()) report_failure(failure, diagnostics);
    client.close(ignored);
    server.close(ignored);
}

// The completion of a task of the tunnel: a failure that escaped it is told as the tunnel's other
// diagnostics are, never dropped.
auto tell_escaped_failure(std::string task, TunnelReport diagnostics) {
    return [task = std::move(task), diagnostics = std::move(diagnostics)](std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            report_failure(task + " failed: " + e.what(), diagnostics);
        } catch (...) {
            report_failure(task + " failed", diagnostics);
        }
    };
}

// Accepts on the listening acceptor until the tunnel is aborted.
asio::awaitable<void> accept_tunnel_connections(std::shared_ptr<ListenerState> state, ProxyConfig proxy,
                                                std::string target_host, std::uint16_t target_port,
                                                TunnelReport diagnostics, std::shared_ptr<const TunnelClient> served,
                                                std::chrono::milliseconds handshake_limit) {
    tcp::acceptor& acceptor = state->acceptor;
    while (!state->aborted) {
        auto [accept_error, connection] = co_await acceptor.async_accept(new_task_executor(), use_tuple);
        if (accept_error || state->aborted) break;
        asio::co_spawn(connection.get_executor(),
                       relay_tunnel_connection(std::move(connection), proxy, target_host, target_port, diagnostics,
                                               state->handshakes, served, handshake_limit),
                       tell_escaped_failure("relay", diagnostics));
    }
    std::error_code ignored;
    acceptor.close(ignored);
}

}  // namespace

Result<TunnelHandle> start_tunnel(const ProxyConfig& proxy, const std::string& target_host, std::uint16_t target_port,
                                  TunnelReport diagnostics, std::chrono::milliseconds handshake_limit) {
    auto state = std::make_shared<ListenerState>(new_task_executor());
    // Bound and listening before the task starts: the port is known, and connections to it wait
    // in the backlog until the task accepts them.
    tcp::acceptor& acceptor = state->acceptor;
    std::error_code ec;
    tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    acceptor.open(loopback.protocol(), ec);
    if (!ec) acceptor.bind(loopback, ec);
    if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) {
        std::string text = "listener bind failed: " + ec.message();
        acceptor.close(ec);
        return make_error(std::move(text));
    }
    auto local = acceptor.local_endpoint(ec);
    if (ec) {
        std::string text = "local_addr failed: " + ec.message();
        acceptor.close(ec);
        return make_error(std::move(text));
    }
    auto task = std::make_shared<ListenerTask>(state);
    auto served = std::make_shared<TunnelClient>();
    asio::co_spawn(
        state->executor,
        accept_tunnel_connections(state, proxy, target_host, target_port, diagnostics, served, handshake_limit),
        tell_escaped_failure("listener", diagnostics));
    return TunnelHandle{task, local.port(), served};
}

}  // namespace orvanto::proxy_tunnel
