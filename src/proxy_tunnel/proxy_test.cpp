/*
 * Times one proxy handshake for a caller that waits synchronously. run_proxy_test spawns
 * measure_proxy_handshake on a runtime worker and blocks on a promise. The coroutine races the
 * handshake against a timer and sets the promise with either the elapsed milliseconds or an error
 * text.
 */
#include "proxy_tunnel/proxy_test.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "proxy_tunnel/proxy_stream.h"
#include "proxy_tunnel/runtime.h"

namespace orvanto::proxy_tunnel {
namespace {

using namespace asio::experimental::awaitable_operators;
using Outcome = Result<std::uint64_t>;

asio::awaitable<Result<void>> connect_through_proxy(ProxyConfig proxy, std::string target_host,
                                                    std::uint16_t target_port, HandshakeStage* stage) {
    // The stream is opened only to prove that the handshake completes, then closed at once; an
    // error from close does not change the outcome.
    auto stream = co_await open_proxy_stream(std::move(proxy), std::move(target_host), target_port, stage);
    if (!stream) co_return stream;
    std::error_code ignored;
    stream->close(ignored);
    co_return success();
}

asio::awaitable<void> measure_proxy_handshake(ProxyConfig proxy, std::string target_host, std::uint16_t target_port,
                                              std::uint64_t limit_ms, std::shared_ptr<std::promise<Outcome>> channel) {
    auto start = std::chrono::steady_clock::now();
    // Far beyond any real wait, and safe from overflow in the timer's arithmetic.
    constexpr std::uint64_t longest_wait_ms = std::uint64_t(1) << 40;
    asio::steady_timer limit(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(std::min(limit_ms, longest_wait_ms)));
    HandshakeStage stage = HandshakeStage::reaching_proxy;
    // The || operator waits for whichever side finishes first and cancels the other. A timeout
    // therefore abandons the handshake, leaving stage at the point where it stopped.
    auto finished = co_await (connect_through_proxy(proxy, std::move(target_host), target_port, &stage) ||
                              limit.async_wait(asio::use_awaitable));
    // The timeout text is built first as the default and stays only when the timer won; it is
    // replaced when the handshake finished first (index 0).
    Outcome outcome = make_error("proxy test timed out after " + std::to_string(limit_ms) +
                                 "ms: " + handshake_stall_reason(proxy, stage));
    if (finished.index() == 0) {
        const Result<void>& attempt = std::get<0>(finished);
        if (attempt) {
            auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            // The elapsed time runs from before the timer was set up until the stream was opened
            // and closed.
            outcome = std::uint64_t(elapsed.count());
        } else {
            outcome = attempt;
        }
    }
    channel->set_value(std::move(outcome));
}

}  // namespace

Result<std::uint64_t> run_proxy_test(const ProxyConfig& proxy, const std::string& target_host,
                                     std::uint16_t target_port, std::uint64_t limit_ms) {
    auto channel = std::make_shared<std::promise<Outcome>>();
    auto result = channel->get_future();
    auto executor = new_task_executor();
    // Exceptions from the coroutine are ignored here. In that case the promise is destroyed
    // without a value, and get throws the future_error caught below.
    asio::co_spawn(executor, measure_proxy_handshake(proxy, target_host, target_port, limit_ms, std::move(channel)),
                   [](std::exception_ptr) {});
    try {
        return result.get();
    } catch (const std::future_error&) {
        return make_error("proxy test channel closed: receiving on a closed channel");
    }
}

Result<std::uint64_t> run_proxy_test_blocking(const ProxyConfig& proxy, const std::string& target_host,
                                              std::uint16_t target_port) {
    // Applies the PROXY_TEST_TIMEOUT_MS limit of 8000 ms.
    return run_proxy_test(proxy, target_host, target_port, PROXY_TEST_TIMEOUT_MS);
}

}  // namespace orvanto::proxy_tunnel
