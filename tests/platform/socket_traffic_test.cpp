/*
 * Checks that both ways of reading a process's TCP traffic report how many bytes each of its open
 * connections has sent: ProcessTraffic reading the connections themselves, and
 * tcp_traffic_of_process scanning the socket table. Every test runs once per entry in ways. It
 * opens a Reader for a pid, makes traffic over loopback, then polls with read_until, because
 * counters can lag behind the writes. The cases cover the test's own process, a forked child over
 * IPv4 and IPv6 whose connections close one by one, six children read at once, and a reaped pid,
 * which must read as nullopt.
 */
#include "platform/socket_traffic.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvanto::platform {
namespace {

using Traffic = std::optional<std::vector<SocketTraffic>>;
using Reader = std::function<Traffic()>;

// The two ways of reading: the connections themselves, and the system's whole socket table,
// which a reader falls back to where it may not reach a child's connections.
struct Way {
    const char* name;
    // Builds a new Reader for a pid. The shared_ptr keeps the lambda copyable for std::function
    // and lets every call reuse one opened ProcessTraffic, while the socket-table way keeps only
    // the pid and scans again on each call.
    std::function<Reader(int pid)> open;
};
const Way ways[] = {
    {"own connections",
     [](int pid) -> Reader { return [traffic = std::make_shared<ProcessTraffic>(pid)] { return traffic->read(); }; }},
    {"socket table", [](int pid) -> Reader { return [pid] { return tcp_traffic_of_process(pid); }; }},
};

// The connecting side counts its SYN as one acknowledged byte.
bool holds_counter(const Traffic& traffic, std::uint64_t bytes) {
    // A nullopt reading never matches, and one matching connection is enough: 300000 passes for a
    // counter of 300000 or 300001.
    return traffic && std::any_of(traffic->begin(), traffic->end(), [&](const SocketTraffic& connection) {
               return connection.bytes_sent == bytes || connection.bytes_sent == bytes + 1;
           });
}

// Reads until the condition holds or five seconds have passed; answers the last reading.
Traffic read_until(const Reader& read, const std::function<bool(const Traffic&)>& condition) {
    // The first read happens before any check of the clock, so there is at least one reading; the
    // loop may end on the deadline, so callers must still assert on what comes back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    Traffic traffic = read();
    while (!condition(traffic) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        traffic = read();
    }
    return traffic;
}

TEST(SocketTraffic, CountsTheBytesEachOwnConnectionSent) {
    for (const auto& way : ways) {
        asio::io_context io;
        // Port 0 lets the system choose a free port; the listener is itself a socket of this
        // process.
        asio::ip::tcp::acceptor listener(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
        asio::ip::tcp::socket client(io);
        client.connect(listener.local_endpoint());
        asio::ip::tcp::socket server = listener.accept();
        // Opened after both ends exist, so the first reading already sees all three sockets.
        const Reader read = way.open(::getpid());

        const auto before = read();
        ASSERT_TRUE(before.has_value()) << way.name;
        EXPECT_EQ(before->size(), 3u) << way.name << ": the listener and both ends";

        const std::string sent(300000, 'x');
        // The write runs on its own thread because 300000 bytes can outgrow the socket buffers,
        // and writing and reading on one thread would then block forever.
        std::thread writer([&] { asio::write(client, asio::buffer(sent)); });
        std::string received(sent.size(), '\0');
        asio::read(server, asio::buffer(received));
        writer.join();
        // The client never reads these bytes; only the server's sent counter is checked.
        asio::write(server, asio::buffer(std::string(1000, 'y')));

        // Both directions must show up before the checks, since either counter may appear later
        // than the other.
        auto traffic =
            read_until(read, [&](const Traffic& t) { return holds_counter(t, sent.size()) && holds_counter(t, 1000); });
        EXPECT_TRUE(holds_counter(traffic, sent.size())) << way.name;
        EXPECT_TRUE(holds_counter(traffic, 1000)) << way.name;
    }
}

// A child process, as ffmpeg is, that opens one connection to each peer and sends it its bytes,
// then waits for orders on a pipe: 'c' closes its oldest open connection; the pipe's end ends it.
class ConnectedChild {
public:
    ConnectedChild(const std::vector<asio::ip::tcp::endpoint>& peers, const std::vector<std::size_t>& bytes) {
        int orders[2];
        if (::pipe(orders) != 0) throw std::runtime_error("pipe");
        m_pid = ::fork();
        // run never returns, so the child never goes on into the test's code after the
        // constructor.
        if (m_pid == 0) {
            // Only its own descriptors: the others' pipes would keep them from ending, and the
            // parent's sockets would count as its connections.
            ::dup2(orders[0], STDIN_FILENO);
            ::close_range(3, ~0u, 0);
            run(peers, bytes, STDIN_FILENO);
        }
        ::close(orders[0]);
        // The parent keeps only the write end; closing it in end() gives the child end of file.
        m_orders = orders[1];
    }
    ~ConnectedChild() { end(); }

    int pid() const { return m_pid; }
    // Sends one 'c'; the result of write is discarded on purpose.
    void close_oldest() { (void)!::write(m_orders, "c", 1); }
    // Ends the child and reaps it.
    void end() {
        if (m_orders >= 0) ::close(m_orders);
        m_orders = -1;
        // Closing the pipe first lets the child's read loop end, so this wait returns and the pid
        // is reaped and gone.
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    // Only plain system calls: the parent has threads.
    [[noreturn]] static void run(const std::vector<asio::ip::tcp::endpoint>& peers,
                                 const std::vector<std::size_t>& bytes, int orders) {
        // Only the number of bytes matters, not their contents; static keeps the 1 MiB buffer off
        // the child's stack.
        static char data[1 << 20];
        int sockets[8];
        std::size_t count = 0;
        // Connections open in the order of peers, so sockets[0] is the oldest; connect failure
        // exits with 2 and write failure with 3.
        for (; count < peers.size(); ++count) {
            sockets[count] = ::socket(peers[count].protocol().family(), SOCK_STREAM, 0);
            if (::connect(sockets[count], peers[count].data(), peers[count].size()) != 0) ::_exit(2);
            for (std::size_t sent = 0; sent < bytes[count];) {
                // write may send less than asked for, so the loop goes on until bytes[count] have
                // gone out.
                ssize_t written = ::write(sockets[count], data, std::min(sizeof data, bytes[count] - sent));
                if (written <= 0) ::_exit(3);
                sent += static_cast<std::size_t>(written);
            }
        }
        char order = 0;
        // Each byte read closes the next socket in order; end of file, or an order arriving after
        // all sockets are closed, ends the loop. _exit skips the atexit handlers and static
        // destructors the child got from the parent.
        for (std::size_t oldest = 0; ::read(orders, &order, 1) == 1 && oldest < count; ++oldest)
            ::close(sockets[oldest]);
        ::_exit(0);
    }

    int m_pid = -1;
    int m_orders = -1;
};

// Listens on each address and takes in what one connection to each sends.
struct Peers {
    asio::io_context io;
    std::vector<asio::ip::tcp::acceptor> listeners;
    std::vector<asio::ip::tcp::socket> accepted;

    explicit Peers(const std::vector<const char*>& addresses) {
        for (const char* address : addresses)
            listeners.emplace_back(io, asio::ip::tcp::endpoint{asio::ip::make_address(address), 0});
    }
    std::vector<asio::ip::tcp::endpoint> endpoints() const {
        std::vector<asio::ip::tcp::endpoint> result;
        for (const auto& listener : listeners) result.push_back(listener.local_endpoint());
        return result;
    }
    // Accepts in listener order and reads exactly bytes[index] from each; asio::read blocks until
    // all have arrived, so afterwards the child has finished its writes.
    void take_in(const std::vector<std::size_t>& bytes) {
        for (std::size_t index = 0; index < listeners.size(); ++index) {
            accepted.push_back(listeners[index].accept());
            std::string received(bytes[index], '\0');
            asio::read(accepted.back(), asio::buffer(received));
        }
    }
};

TEST(SocketTraffic, FollowsAChildsConnectionsOverIpv4AndIpv6UntilTheyClose) {
    const std::vector<std::size_t> bytes = {200000, 700000};
    for (const auto& way : ways) {
        Peers peers({"127.0.0.1", "::1"});
        ConnectedChild child(peers.endpoints(), bytes);
        // Opened before take_in, while the child may still be writing.
        const Reader read = way.open(child.pid());
        peers.take_in(bytes);

        auto traffic = read_until(
            read, [&](const Traffic& t) { return holds_counter(t, bytes[0]) && holds_counter(t, bytes[1]); });
        ASSERT_TRUE(traffic.has_value()) << way.name;
        // Exactly two, because close_range left the child none of the parent's sockets.
        EXPECT_EQ(traffic->size(), 2u) << way.name;
        EXPECT_TRUE(holds_counter(traffic, bytes[0])) << way.name << ": IPv4";
        EXPECT_TRUE(holds_counter(traffic, bytes[1])) << way.name << ": IPv6";

        // The oldest is the IPv4 connection, so only the IPv6 one with bytes[1] should remain.
        child.close_oldest();
        traffic = read_until(read, [&](const Traffic& t) { return t && t->size() == 1; });
        ASSERT_TRUE(traffic.has_value()) << way.name;
        ASSERT_EQ(traffic->size(), 1u) << way.name << ": a closed connection is gone";
        EXPECT_TRUE(holds_counter(traffic, bytes[1])) << way.name;

        child.end();
        // Once reaped, the reading is nullopt, not an empty list.
        EXPECT_FALSE(read().has_value()) << way.name << ": the child has ended";
    }
}

TEST(SocketTraffic, EachReaderSeesOnlyItsOwnChild) {
    constexpr int CHILDREN = 6;
    for (const auto& way : ways) {
        std::vector<std::unique_ptr<Peers>> peers;
        std::vector<std::unique_ptr<ConnectedChild>> children;
        std::vector<Reader> readers;
        for (int n = 0; n < CHILDREN; ++n) {
            // Child n sends 100000 * (n + 1) bytes, from 100000 to 600000, so a reader that saw
            // another child's connection would find the wrong counter or more than one connection.
            const std::vector<std::size_t> bytes = {100000u * static_cast<std::size_t>(n + 1)};
            peers.push_back(std::make_unique<Peers>(std::vector<const char*>{"127.0.0.1"}));
            children.push_back(std::make_unique<ConnectedChild>(peers.back()->endpoints(), bytes));
            readers.push_back(way.open(children.back()->pid()));
            peers.back()->take_in(bytes);
        }
        std::vector<Traffic> seen(CHILDREN);
        std::vector<std::thread> threads;
        for (int n = 0; n < CHILDREN; ++n) {
            // The readers poll at the same time, and each thread writes only its own seen[n].
            threads.emplace_back([&, n] {
                seen[n] = read_until(readers[n], [&](const Traffic& t) { return holds_counter(t, 100000u * (n + 1)); });
            });
        }
        for (auto& thread : threads) thread.join();
        for (int n = 0; n < CHILDREN; ++n) {
            ASSERT_TRUE(seen[n].has_value()) << way.name;
            EXPECT_EQ(seen[n]->size(), 1u) << way.name << ": child " << n;
            EXPECT_TRUE(holds_counter(seen[n], 100000u * (n + 1))) << way.name << ": child " << n;
        }
    }
}

TEST(SocketTraffic, AProcessThatIsGoneIsUnknown) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    // Opened while the pid still exists as a zombie. After waitpid, the reader opened earlier and
    // both new ones must answer nullopt.
    ProcessTraffic opened_before_its_end(child);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(opened_before_its_end.read().has_value());
    EXPECT_FALSE(ProcessTraffic(child).read().has_value());
    EXPECT_FALSE(tcp_traffic_of_process(child).has_value());
}

}  // namespace
}  // namespace orvanto::platform
