// Bulk transfer over loopback to a counting sink, (a) straight through the proxy, (b) through the
// tunnel and the proxy, (c) through socat as a plain relay in front of the proxy. Prints MB/s and
// the ratios b/a and b/c for tinyproxy and microsocks.
//
//   tunnel_bench [megabytes per run, default 256] [runs, default 5]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "platform/loopback_peer.h"
#include "platform/process.h"
#include "proxy_tunnel/tunnel.h"
#include "support/peer.h"
#include "support/proxy_servers.h"

namespace {

using asio::ip::tcp;
using orvanto::proxy_tunnel::ProxyConfig;
using Clock = std::chrono::steady_clock;

// Counts what arrives on each connection and answers one byte once the whole transfer is in,
// so the sender's clock stops only when every byte has crossed all hops.
class Sink {
public:
    // m_acceptor is built on m_context, which is declared before it, so the context already
    // exists. Port 0 lets the system pick a free loopback port. Accepts run on a thread of their
    // own, and each connection is served on its own detached thread.
    explicit Sink(std::size_t expected) : m_expected(expected), m_acceptor(m_context) {
        tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
        m_acceptor.open(loopback.protocol());
        m_acceptor.bind(loopback);
        m_acceptor.listen();
        m_thread = std::thread([this] {
            for (;;) {
                tcp::socket socket(m_context);
                std::error_code ec;
                m_acceptor.accept(socket, ec);
                // An accept error or the stop flag ends the loop; the destructor's wake-up
                // connection is the accept that finds the flag set.
                if (ec || m_stopping) return;
                std::thread([this, s = std::move(socket)]() mutable { serve(std::move(s)); }).detach();
            }
        });
    }
    // Sets the flag first, then makes a throwaway connection so the blocking accept returns and
    // the thread sees the flag before join.
    ~Sink() {
        m_stopping = true;
        asio::io_context context;
        tcp::socket wake(context);
        std::error_code ignored;
        wake.connect({asio::ip::address_v4::loopback(), port()}, ignored);
        m_thread.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    // Reads and discards until m_expected bytes are in, then sends one byte back. It then blocks
    // on a read that returns once the sender closes or errors.
    void serve(tcp::socket socket) {
        std::vector<char> buffer(64 * 1024);
        std::size_t received = 0;
        std::error_code ec;
        while (received < m_expected) {
            std::size_t n = socket.read_some(asio::buffer(buffer), ec);
            if (ec) return;
            received += n;
        }
        asio::write(socket, asio::buffer("k", 1), ec);
        char c;
        socket.read_some(asio::buffer(&c, 1), ec);  // until the sender closes
    }

    std::size_t m_expected;
    asio::io_context m_context;
    tcp::acceptor m_acceptor;
    // Written by the destructor and read by the accept thread, hence atomic.
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

// How the sender opens its path. none is for the tunnel, which was given the sink as its target
// when started. http_connect and socks5 are used straight to the proxy and through socat.
enum class Handshake { none, http_connect, socks5 };

bool handshake(tcp::socket& socket, Handshake kind, std::uint16_t sink_port) {
    std::error_code ec;
    if (kind == Handshake::http_connect) {
        std::string target = "127.0.0.1:" + std::to_string(sink_port);
        std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
        asio::write(socket, asio::buffer(request), ec);
        std::string head;
        char c;
        // Reads one byte at a time until the reply ends with a blank line, so nothing past the
        // header is consumed.
        while (!ec && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
            if (asio::read(socket, asio::buffer(&c, 1), ec) == 1) head += c;
        }
        // Success needs a reply starting with HTTP/1. and the three status digits 200 at offset 9,
        // just after the version and a space.
        return !ec && head.rfind("HTTP/1.", 0) == 0 && head.compare(9, 3, "200") == 0;
    }
    if (kind == Handshake::socks5) {
        // Sends the greeting and reads the two-byte choice, failing unless its second byte is
        // zero. The ten-byte request then names the loopback address and the sink port high byte
        // first: port 40000 goes as 156, 64. The reply's second byte must be zero too.
        asio::write(socket, asio::buffer("\x05\x01\x00", 3), ec);
        unsigned char choice[2];
        asio::read(socket, asio::buffer(choice), ec);
        if (ec || choice[1] != 0) return false;
        unsigned char request[10] = {5, 1, 0, 1, 127, 0, 0, 1, std::uint8_t(sink_port >> 8), std::uint8_t(sink_port)};
        asio::write(socket, asio::buffer(request), ec);
        unsigned char reply[10];
        asio::read(socket, asio::buffer(reply), ec);
        return !ec && reply[1] == 0;
    }
    // With none, the entry already leads to the sink.
    return true;
}

// Seconds for one transfer of `total` bytes, or nothing when a hop failed.
std::optional<double> transfer(std::uint16_t entry_port, Handshake kind, std::uint16_t sink_port, std::size_t total) {
    asio::io_context context;
    tcp::socket socket(context);
    std::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), entry_port}, ec);
    if (ec || !handshake(socket, kind, sink_port)) return std::nullopt;
    std::vector<char> chunk(64 * 1024, 'x');
    // The clock starts after connect and handshake, so only the bulk data and the one-byte answer
    // are timed.
    auto start = Clock::now();
    // Writes in 64 KiB pieces, the last shorter when needed: 100000 bytes go as 65536 then 34464.
    for (std::size_t sent = 0; sent < total && !ec;) {
        std::size_t n = std::min(chunk.size(), total - sent);
        asio::write(socket, asio::buffer(chunk.data(), n), ec);
        sent += n;
    }
    char ack;
    // Waits for the sink's single byte, which is sent only once every byte has arrived.
    if (!ec) asio::read(socket, asio::buffer(&ack, 1), ec);
    if (ec) return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the upper middle for an even count: of 4 sorted values it picks index 2.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Figures {
    double direct = 0, tunnel = 0, socat = 0;
};

// Three entries lead to the same proxy and sink: the proxy itself, a tunnel started toward the
// sink, and socat relaying to the proxy's port. Each run does a, b and c in that order, and any
// failed transfer drops the whole proxy's figures. Rates use megabytes of 10^6 bytes, so 268435456
// bytes in 0.5 s gives about 536.9.
std::optional<Figures> measure(const char* name, ProxyConfig proxy, Handshake kind, std::size_t total, int runs) {
    Sink sink(total);
    auto tunnel = orvanto::proxy_tunnel::start_tunnel(proxy, "127.0.0.1", sink.port());
    if (!tunnel) {
        std::fprintf(stderr, "%s: tunnel failed: %s\n", name, tunnel.error().c_str());
        return std::nullopt;
    }
    // The transfers open their connections from this process, so its id is the one the tunnel is
    // told to admit.
    tunnel->admit(orvanto::platform::current_process_id());
    std::uint16_t socat_port = orvanto::test::free_loopback_port();
    // fork serves each connection in its own socat child; -b8192 sets socat's transfer block size.
    orvanto::test::PeerProcess socat({"socat", "-b8192",
                                      "TCP-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,reuseaddr,fork",
                                      "TCP:127.0.0.1:" + std::to_string(proxy.port)});
    if (!orvanto::test::wait_for_tcp_port(socat_port, std::chrono::milliseconds(5000))) {
        std::fprintf(stderr, "%s: socat did not start\n", name);
        return std::nullopt;
    }

    std::vector<double> direct, through_tunnel, through_socat;
    const double megabytes = double(total) / 1e6;
    for (int run = 0; run < runs; ++run) {
        auto a = transfer(proxy.port, kind, sink.port(), total);
        auto b = transfer(tunnel->local_port, Handshake::none, sink.port(), total);
        auto c = transfer(socat_port, kind, sink.port(), total);
        if (!a || !b || !c) {
            std::fprintf(stderr, "%s: a transfer failed in run %d\n", name, run + 1);
            return std::nullopt;
        }
        direct.push_back(megabytes / *a);
        through_tunnel.push_back(megabytes / *b);
        through_socat.push_back(megabytes / *c);
    }
    tunnel->abort();
    return Figures{median(direct), median(through_tunnel), median(through_socat)};
}

// Microseconds the tunnel spends telling who opened a connection, the one cost it adds per
// connection: the median over `count` connections held open at once.
std::optional<double> peer_check_microseconds(int count) {
    asio::io_context context;
    tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
    std::vector<tcp::socket> clients, accepted;
    std::vector<double> times;
    // Every pair stays open in the vectors until return, so check i runs with i connections
    // already open. Only the check call is timed.
    for (int i = 0; i < count; ++i) {
        clients.emplace_back(context).connect(acceptor.local_endpoint());
        accepted.push_back(acceptor.accept());
        const auto peer = accepted.back().remote_endpoint();
        const auto local = accepted.back().local_endpoint();
        // Addresses and ports as seen by the accepting side; the peer is the client socket this
        // process opened.
        const orvanto::platform::AcceptedConnection connection{peer.address().to_v4().to_uint(), peer.port(),
                                                               local.address().to_v4().to_uint(), local.port()};
        const auto start = Clock::now();
        auto check = orvanto::platform::check_loopback_peer(connection, orvanto::platform::current_process_id());
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // Any verdict other than admitted ends the measurement with no figure.
        if (check.verdict != orvanto::platform::PeerVerdict::admitted) {
            std::fprintf(stderr, "peer check: %s\n", check.detail.c_str());
            return std::nullopt;
        }
    }
    return median(times);
}

}  // namespace

int main(int argc, char** argv) {
    // strtoul gives 0 for text that is no number, which the check below refuses.
    std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    if (megabytes == 0 || runs <= 0) {
        std::fprintf(stderr, "usage: tunnel_bench [megabytes per run] [runs]\n");
        return 2;
    }
    for (const char* program : {"tinyproxy", "microsocks", "socat"}) {
        if (!orvanto::test::program_available(program)) {
            std::fprintf(stderr, "%s is not installed\n", program);
            return 2;
        }
    }
    // total is in MiB (256 gives 268435456 bytes), while the printed rates use megabytes of 10^6
    // bytes.
    const std::size_t total = megabytes * 1024 * 1024;
    std::printf("%zu MiB per transfer, median of %d runs, MB/s\n", megabytes, runs);
    std::printf("%-11s %10s %10s %10s %8s %8s\n", "proxy", "a direct", "b tunnel", "c socat", "b/a", "b/c");

    // Turns false if any proxy or peer check fails; the exit code is then 1, after every part has
    // still run.
    bool all = true;
    {
        // Each proxy server lives in its own block and is gone before the next one starts.
        orvanto::test::TinyproxyServer tinyproxy;
        auto figures = measure("tinyproxy", ProxyConfig{"http", "127.0.0.1", tinyproxy.port(), {}, {}},
                               Handshake::http_connect, total, runs);
        if (figures) {
            // A ratio above 1 means the tunnel moved more per second than the path it is compared
            // with.
            std::printf("%-11s %10.0f %10.0f %10.0f %8.3f %8.3f\n", "tinyproxy", figures->direct, figures->tunnel,
                        figures->socat, figures->tunnel / figures->direct, figures->tunnel / figures->socat);
        }
        all = all && figures;
    }
    {
        orvanto::test::Socks5Server microsocks;
        auto figures = measure("microsocks", ProxyConfig{"socks5", "127.0.0.1", microsocks.port(), {}, {}},
                               Handshake::socks5, total, runs);
        if (figures) {
            std::printf("%-11s %10.0f %10.0f %10.0f %8.3f %8.3f\n", "microsocks", figures->direct, figures->tunnel,
                        figures->socat, figures->tunnel / figures->direct, figures->tunnel / figures->socat);
        }
        all = all && figures;
    }
    // 10 and then 1000 connections held at once, to show whether the check's time grows with the
    // number open.
    for (int open : {10, 1000}) {
        auto check = peer_check_microseconds(open);
        if (check) std::printf("peer check with %d connections open: %.1f us per connection\n", open, *check);
        all = all && check;
    }
    return all ? 0 : 1;
}
