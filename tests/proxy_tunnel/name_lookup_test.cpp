#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback_peers.h"
#include "platform/process.h"
#include "proxy_tunnel/proxy_test.h"
#include "proxy_tunnel/runtime.h"
#include "proxy_tunnel/tunnel.h"

namespace orvanto::proxy_tunnel {
namespace {

using namespace orvanto::test;

// Stands in for the system's resolver: "stuck.invalid" waits like a name server that never
// answers until release(), "proxy.test" is 127.0.0.1, every other name is unknown.
class ScriptedLookup {
public:
    ScriptedLookup()
        : m_previous(
              replace_name_lookup([this](const std::string& host, std::uint16_t port) { return lookup(host, port); })) {
    }
    ~ScriptedLookup() {
        release();
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 10s, [this] { return m_blocked == 0; });
        lock.unlock();
        replace_name_lookup(m_previous);
    }

    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    bool wait_blocked(int count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_blocked >= count; });
    }
    bool wait_unblocked(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_blocked == 0; });
    }
    std::vector<std::string> asked() {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }

private:
    LookupResult lookup(const std::string& host, std::uint16_t port) {
        std::unique_lock lock(m_mutex);
        m_asked.push_back(host);
        if (host == "proxy.test") return {{}, {tcp::endpoint(asio::ip::address_v4::loopback(), port)}};
        if (host != "stuck.invalid") return {asio::error::host_not_found, {}};
        ++m_blocked;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
        --m_blocked;
        m_changed.notify_all();
        return {asio::error::host_not_found, {}};
    }

    NameLookup m_previous;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_asked;
    int m_blocked = 0;
    bool m_released = false;
};

std::string outcome_text(const Result<std::uint64_t>& result) { return result.ok() ? "ok" : result.error(); }

TEST(NameLookup, AStuckLookupHoldsUpNoOtherTestTunnelOrConnection) {
    ScriptedLookup lookups;
    ScriptedServer proxy([](tcp::socket& socket) {
        read_request_head(socket);
        write_all(socket, "HTTP/1.1 200 OK\r\n\r\n");
        echo_until_eof(socket);
    });
    // More stuck tests than the runtime has workers, so that every worker has one.
    const int stuck_count = 2 * int(std::max(2u, std::thread::hardware_concurrency()));
    std::vector<std::future<Result<std::uint64_t>>> stuck;
    for (int i = 0; i < stuck_count; ++i) {
        stuck.push_back(std::async(std::launch::async, [] {
            return run_proxy_test(ProxyConfig{"http", "stuck.invalid", 3128, {}, {}}, "ingest.example", 1935, 300);
        }));
    }
    for (auto& test : stuck) {
        EXPECT_EQ(outcome_text(test.get()),
                  "proxy test timed out after 300ms: the proxy stuck.invalid:3128 could not be reached in that time");
    }
    ASSERT_TRUE(lookups.wait_blocked(stuck_count, 5s)) << "each stuck lookup has a thread of its own";

    for (const char* host : {"127.0.0.1", "proxy.test"}) {
        for (int i = 0; i < stuck_count; ++i) {
            EXPECT_EQ(outcome_text(run_proxy_test(ProxyConfig{"http", host, proxy.port(), {}, {}}, "ingest.example",
                                                  1935, 3000)),
                      "ok")
                << host;
        }
        auto tunnel = start_tunnel(ProxyConfig{"http", host, proxy.port(), {}, {}}, "ingest.example", 1935);
        ASSERT_TRUE(tunnel.ok()) << tunnel.error();
        tunnel->admit(platform::current_process_id());
        for (int i = 0; i < stuck_count; ++i) {
            Client ffmpeg(tunnel->local_port);
            ASSERT_TRUE(ffmpeg.send("ping"));
            EXPECT_EQ(ffmpeg.read_exactly(4), "ping") << host;
        }
        tunnel->abort();
    }
    auto asked = lookups.asked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "127.0.0.1"), 0) << "an IP literal needs no lookup";
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "proxy.test"), 2 * stuck_count);

    // The stuck lookups end long after their tests gave up; their results find no one waiting.
    lookups.release();
    ASSERT_TRUE(lookups.wait_unblocked(5s));
    EXPECT_EQ(outcome_text(
                  run_proxy_test(ProxyConfig{"http", "127.0.0.1", proxy.port(), {}, {}}, "ingest.example", 1935, 3000)),
              "ok");
}

}  // namespace
}  // namespace orvanto::proxy_tunnel
