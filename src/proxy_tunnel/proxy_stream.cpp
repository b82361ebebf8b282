/*
 * Opens a TCP stream to a target through an HTTP CONNECT or SOCKS5 proxy. open_proxy_stream picks
 * the handshake by the lowercased kind. Each handshake first reaches the proxy with dial, which
 * resolves names through async_lookup on a blocking-pool thread and tries the addresses in turn.
 * It then exchanges its protocol's messages and returns the socket, so the next byte read comes
 * from the target. Both handshakes move the caller's HandshakeStage from reaching_proxy to
 * awaiting_answer once the TCP connection is up, and handshake_stall_reason turns that stage into
 * the text for a timeout.
 */
#include "proxy_tunnel/proxy_stream.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/ascii.h"
#include "common/utf8.h"
#include "proxy_tunnel/http_connect.h"
#include "proxy_tunnel/runtime.h"
#include "proxy_tunnel/socks5.h"

namespace orvanto::proxy_tunnel {
namespace {

using asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;
// Completion token that hands an operation's error code and values back as a tuple instead of
// throwing, so each step can test its own error and build its own message.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Shared by the cancellation slot, the blocking lookup and the start-failure path. Whichever of
// them reaches complete first invokes the handler; the others find it empty and return.
template <typename Handler>
struct LookupState {
    explicit LookupState(Handler h) : handler(std::move(h)) {}
    std::optional<Handler> handler;
    asio::cancellation_slot slot;

    void complete(std::error_code ec, Endpoints endpoints) {
        if (!handler) return;
        // Clearing the slot before the handler runs means a later cancellation signal cannot reach
        // this state, and it drops the slot's own hold on it.
        if (slot.is_connected()) slot.clear();
        // The handler is moved out and the optional reset before the call, so any complete that
        // comes during or after the call finds no handler.
        Handler h = std::move(*handler);
        handler.reset();
        std::move(h)(ec, std::move(endpoints));
    }
};

// NB: a lookup can block for as long as the system's resolver waits for a silent name server.
// Each one runs on a blocking-pool thread of its own, so it never holds up another dial, and hands
// its result back to the dialing task's executor. Cancelling completes at once with
// operation_aborted; a result that comes later finds no waiter and is dropped.
template <typename Token>
auto async_lookup(asio::any_io_executor fallback, std::string host, std::uint16_t port, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, Endpoints)>(
        [fallback](auto handler, std::string host, std::uint16_t port) {
            using Handler = decltype(handler);
            // Completion runs on the handler's associated executor when it has one; otherwise it
            // runs on the dialing task's executor, passed in as fallback.
            auto executor = asio::get_associated_executor(handler, fallback);
            auto state = std::make_shared<LookupState<Handler>>(std::move(handler));
            state->slot = asio::get_associated_cancellation_slot(*state->handler);
            if (state->slot.is_connected()) {
                // Cancellation may be signalled from another thread, so it only posts. The
                // completion then runs on the same executor as the lookup's result, and complete's
                // empty-handler check keeps only the first.
                state->slot.assign([state, executor](asio::cancellation_type) {
                    asio::post(executor, [state] { state->complete(asio::error::operation_aborted, {}); });
                });
            }
            // Keeps the executor's io_context counted as busy while the lookup runs on another
            // thread. The guard is moved into the posted completion, so it lasts until that
            // completion runs.
            auto work = asio::make_work_guard(executor);
            // The lookup in force is copied here, on the dialing thread, so a replace_name_lookup
            // after this point does not change a lookup already started.
            bool started = run_blocking([state, work, lookup = current_name_lookup(), host, port]() mutable {
                LookupResult result = lookup(host, port);
                auto executor = work.get_executor();
                asio::post(executor, [state, work = std::move(work), result = std::move(result)]() mutable {
                    state->complete(result.error, std::move(result.endpoints));
                });
            });
            // No blocking thread could be had. The handler still completes, asynchronously through
            // the executor, with resource_unavailable_try_again.
            if (!started) {
                asio::post(executor, [state] {
                    state->complete(std::make_error_code(std::errc::resource_unavailable_try_again), {});
                });
            }
        },
        token, std::move(host), port);
}

// Why dial failed: lookup is a resolver error, no_address is a name with nothing to try, and
// connect is an error from every address tried.
enum class DialFailure { none, lookup, no_address, connect };

struct Dialed {
    DialFailure failure = DialFailure::none;
    std::error_code error;
    tcp::socket socket;
};

// Resolves the host (an IP literal needs no lookup) and tries the addresses in the order returned.
asio::awaitable<Dialed> dial(const std::string& host, std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    // out holds a socket on this executor from the start, so even a failed Dialed carries a valid,
    // unopened socket.
    Dialed out{DialFailure::none, {}, tcp::socket(executor)};
    std::error_code lookup_error;
    Endpoints results;
    std::error_code not_literal;
    auto address = asio::ip::make_address(host, not_literal);
    if (!not_literal) {
        results.emplace_back(address, port);
    } else {
        std::tie(lookup_error, results) = co_await async_lookup(executor, host, port, use_tuple);
    }
    // NB: the system's resolver reports a name without addresses as not found, never as an empty list.
    if (lookup_error && lookup_error != asio::error::host_not_found) {
        out.failure = DialFailure::lookup;
        out.error = lookup_error;
        co_return out;
    }
    // host_not_found and an empty list both leave no address to try.
    if (lookup_error || results.empty()) {
        out.failure = DialFailure::no_address;
        co_return out;
    }
    // Each address gets a fresh socket, and the first success returns that socket at once. If
    // every address fails, the result is connect with the last address's error.
    for (const auto& endpoint : results) {
        tcp::socket socket(executor);
        auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
        if (!ec) {
            out.failure = DialFailure::none;
            out.socket = std::move(socket);
            co_return out;
        }
        out.failure = DialFailure::connect;
        out.error = ec;
        // operation_aborted means the dialing task was cancelled, so no further address is tried.
        if (ec == asio::error::operation_aborted) break;
    }
    co_return out;
}

// How the texts name an address.
std::string host_and_port(const std::string& host, std::uint16_t port) {
    // Any colon is taken to mean an IPv6 address, which is bracketed so the port stays readable.
    // For example, host "::1" with port 1080 gives "[::1]:1080".
    const bool ipv6 = host.find(':') != std::string::npos;
    const std::string shown = shorten_for_message(host);
    return (ipv6 ? "[" + shown + "]" : shown) + ":" + std::to_string(port);
}

// A proxy of the other type takes the connection and then closes it or waits for more: either
// way it gives no answer of the expected kind, and the texts say which type to check.
bool is_http_kind(const std::string& kind) { return kind == "http" || kind == "https"; }

std::string type_hint(bool http) {
    return http ? "check the proxy type: is it an HTTP proxy?" : "check the proxy type: is it a SOCKS5 proxy?";
}

asio::awaitable<Result<tcp::socket>> open_http_connect(const ProxyConfig& proxy, const std::string& target_host,
                                                       std::uint16_t target_port, HandshakeStage& stage) {
    // Checked before dialing because the host goes into the request line, so a rejected host costs
    // no connection.
    if (!http_connect::is_request_safe_host(target_host)) co_return make_error(http_connect::UNSAFE_TARGET_HOST_TEXT);
    Dialed dialed = co_await dial(proxy.host, proxy.port);
    // A name with no address gets its own text; lookup and connect failures pass on the system's
    // message.
    if (dialed.failure == DialFailure::no_address) co_return make_error("proxy dial: could not resolve to any address");
    if (dialed.failure != DialFailure::none) co_return make_error("proxy dial: " + dialed.error.message());
    tcp::socket socket = std::move(dialed.socket);
    // From here on the proxy has accepted the TCP connection, so a timeout is blamed on its
    // missing answer rather than on reaching it.
    stage = HandshakeStage::awaiting_answer;

    std::string request = http_connect::build_connect_request(proxy, target_host, target_port);
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
    if (write_error) co_return make_error("proxy write: " + write_error.message());

    http_connect::ResponseHead head;
    std::array<char, http_connect::READ_CHUNK> area;
    // Reads up to READ_CHUNK bytes at a time until ResponseHead reports the head complete or too
    // large. An end of stream before that means the proxy closed without answering.
    for (;;) {
        auto [read_error, n] = co_await socket.async_read_some(asio::buffer(area), use_tuple);
        if (read_error == asio::error::eof) {
            co_return make_error(
                "proxy closed before response: the proxy ended the connection without an HTTP "
                "answer; " +
                type_hint(true));
        }
        if (read_error) co_return make_error("proxy read: " + read_error.message());
        auto state = head.append(std::string_view(area.data(), n));
        if (state == http_connect::HeadState::complete) break;
        if (state == http_connect::HeadState::too_large) co_return make_error("proxy response too large");
    }
    // Only the status line decides the outcome: a refusal comes back as check_connect_response's
    // error Result, unchanged.
    auto status = http_connect::check_connect_response(head.bytes());
    if (!status) co_return status;
    // Bytes after the blank line are dropped with the head on purpose.
    co_return std::move(socket);
}

asio::awaitable<Result<tcp::socket>> open_socks5(const ProxyConfig& proxy, const std::string& target_host,
                                                 std::uint16_t target_port, HandshakeStage& stage) {
    auto fail = [](const std::string& text) { return make_error("socks5 connect: " + text); };
    // The end of the stream where an answer was due: before the proxy has spoken SOCKS5 at all, it
    // may not be a SOCKS5 proxy; after, it has turned the request down.
    auto closed = [&](std::error_code ec, const std::string& awaited) {
        // Errors other than end of stream are reported by their system message alone.
        if (ec != asio::error::eof) return fail(ec.message());
        return fail("the proxy ended the connection without " + awaited);
    };
    const std::string no_socks5_answer = "a SOCKS5 answer; " + type_hint(false);
    // The plan is built before dialing, so bad credentials or an overlong target fail without
    // touching the network.
    auto plan = socks5::make_plan(proxy, target_host, target_port);
    if (!plan) co_return fail(plan.error());

    Dialed dialed = co_await dial(proxy.host, proxy.port);
    if (dialed.failure == DialFailure::lookup) co_return fail(dialed.error.message());
    // no_address and connect failures share one text; only a resolver error passes its own message
    // through.
    if (dialed.failure != DialFailure::none) co_return fail("Proxy server unreachable");
    tcp::socket socket = std::move(dialed.socket);
    stage = HandshakeStage::awaiting_answer;

    auto send = [&socket](const std::string& bytes) -> asio::awaitable<std::error_code> {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
        co_return ec;
    };
    // async_read completes only when the whole array is filled. Each answer is therefore read at
    // its exact size, or fails with eof when the proxy closes early.
    auto receive = [&socket](auto& bytes) -> asio::awaitable<std::error_code> {
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(bytes), use_tuple);
        co_return ec;
    };

    if (auto ec = co_await send(plan->greeting)) co_return fail(ec.message());
    std::array<std::uint8_t, 2> choice{};
    if (auto ec = co_await receive(choice)) co_return closed(ec, no_socks5_answer);
    auto method = socks5::check_method_choice(choice, plan->authenticate);
    // A server of another protocol shows first as a wrong version in the answer to the greeting.
    if (!method && choice[0] != socks5::VERSION) co_return fail(method.error() + "; " + type_hint(false));
    if (!method) co_return fail(method.error());
    // The credentials are sent only when the proxy chose password, which check_method_choice
    // allows only if the greeting offered it.
    if (*method == socks5::Method::password) {
        if (auto ec = co_await send(plan->auth_request)) co_return fail(ec.message());
        std::array<std::uint8_t, 2> auth_reply{};
        if (auto ec = co_await receive(auth_reply)) co_return closed(ec, "answering the user name and password");
        auto accepted = socks5::check_auth_reply(auth_reply);
        if (!accepted) co_return fail(accepted.error());
    }

    if (auto ec = co_await send(plan->connect_request)) co_return fail(ec.message());
    std::array<std::uint8_t, 4> reply_head{};
    const std::string target = host_and_port(target_host, target_port);
    if (auto ec = co_await receive(reply_head)) {
        co_return closed(ec, "answering the request for " + target + ": it refuses that target, or cannot reach it");
    }
    // The reply head's checks also decide how many bytes of bound address and port follow it.
    auto bound = socks5::check_connect_reply(reply_head);
    if (!bound) co_return fail(bound.error());
    // The fixed sizes are 6 for IPv4 and 18 for IPv6, each an address plus a two-byte port.
    std::size_t rest = bound->fixed_size;
    if (bound->length_prefixed) {
        std::array<std::uint8_t, 1> length{};
        if (auto ec = co_await receive(length)) co_return fail(ec.message());
        // A domain's length byte is followed by the name and two port bytes, so a length of 11
        // means 13 more bytes. The largest case, 255 + 2, exactly fills the 257-byte area below.
        rest = std::size_t(length[0]) + 2;
    }
    std::array<std::uint8_t, 257> address{};
    // The bound address is read only to take it off the stream, so the next byte is the target's;
    // its contents are not used.
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(address, rest), use_tuple);
    if (ec) co_return fail(ec.message());
    co_return std::move(socket);
}

}  // namespace

asio::awaitable<Result<tcp::socket>> open_proxy_stream(ProxyConfig proxy, std::string target_host,
                                                       std::uint16_t target_port, HandshakeStage* stage) {
    // With no stage given, this local takes the writes, so both handshakes can update a stage
    // without checking for one.
    HandshakeStage own = HandshakeStage::reaching_proxy;
    HandshakeStage& reached = stage != nullptr ? *stage : own;
    // The stage is reset even when the caller's stage held another value, so every attempt starts
    // at reaching_proxy.
    reached = HandshakeStage::reaching_proxy;
    // Kind is matched case-insensitively; "https" gets the same CONNECT handshake as "http", and
    // "socks" the same as "socks5".
    std::string kind = ascii_lower(proxy.kind);
    if (is_http_kind(kind)) co_return co_await open_http_connect(proxy, target_host, target_port, reached);
    if (kind == "socks" || kind == "socks5") co_return co_await open_socks5(proxy, target_host, target_port, reached);
    co_return make_error("unsupported proxy kind: " + kind);
}

std::string handshake_stall_reason(const ProxyConfig& proxy, HandshakeStage stage) {
    const std::string address = host_and_port(proxy.host, proxy.port);
    // reaching_proxy means the TCP connection itself never came up. Otherwise the proxy accepted
    // the connection, and the text names the protocol it was expected to speak, then adds the type
    // hint.
    if (stage == HandshakeStage::reaching_proxy) return "the proxy " + address + " could not be reached in that time";
    const bool http = is_http_kind(ascii_lower(proxy.kind));
    return "the proxy " + address + " took the connection but gave no " + (http ? "HTTP" : "SOCKS5") + " answer; " +
           type_hint(http);
}

}  // namespace orvanto::proxy_tunnel
