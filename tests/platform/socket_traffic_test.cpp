#include "platform/socket_traffic.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace orvanto::platform {
namespace {

// The connecting side counts its SYN as one acknowledged byte.
bool holds_counter(const std::optional<std::vector<SocketTraffic>>& traffic, std::uint64_t bytes) {
    return traffic && std::any_of(traffic->begin(), traffic->end(), [&](const SocketTraffic& connection) {
               return connection.bytes_sent == bytes || connection.bytes_sent == bytes + 1;
           });
}

TEST(SocketTraffic, CountsTheBytesEachOwnConnectionSent) {
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io);
    client.connect(listener.local_endpoint());
    asio::ip::tcp::socket server = listener.accept();

    const auto before = tcp_traffic_of_process(::getpid());
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->size(), 3u) << "the listener and both ends";

    const std::string sent(300000, 'x');
    std::thread writer([&] { asio::write(client, asio::buffer(sent)); });
    std::string received(sent.size(), '\0');
    asio::read(server, asio::buffer(received));
    writer.join();
    asio::write(server, asio::buffer(std::string(1000, 'y')));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto traffic = tcp_traffic_of_process(::getpid());
    while (!(holds_counter(traffic, sent.size()) && holds_counter(traffic, 1000)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        traffic = tcp_traffic_of_process(::getpid());
    }
    EXPECT_TRUE(holds_counter(traffic, sent.size()));
    EXPECT_TRUE(holds_counter(traffic, 1000));
}

TEST(SocketTraffic, AProcessThatIsGoneIsUnknown) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(tcp_traffic_of_process(child).has_value());
}

}  // namespace
}  // namespace orvanto::platform
