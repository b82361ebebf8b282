// Where the master key lives. The key is looked up once per process, so every scenario runs
// in a child process of its own with its own home and session bus.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/data_protection.h"
#include "support/peer.h"

namespace orvanto::platform {
namespace {

using namespace std::chrono_literals;

class KeystoreTest : public ::testing::Test {
protected:
    KeystoreTest() {
        for (const char* folder : {"home", "data", "config"}) std::filesystem::create_directories(root() / folder);
    }

    const std::filesystem::path& root() const { return m_root.path(); }
    std::filesystem::path key_file() const { return root() / "config" / "com.kelmira.zentrova" / "secrets.key"; }
    std::string bus_address() const { return "unix:path=" + (root() / "bus").string(); }

    // Runs body in a fresh process whose per-user locations all point below root(); the
    // child's exit code is 0 when body returned true.
    int run_as_new_process(const std::function<bool()>& body) {
        pid_t child = ::fork();
        if (child == 0) {
            ::setenv("HOME", (root() / "home").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address().c_str(), 1);
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            ::_exit(body() ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }

    void write_text(const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

private:
    test::TempDir m_root{"orvanto-keystore"};
};

TEST_F(KeystoreTest, ABusThatNeverAnswersDoesNotHoldUpProtection) {
    // Accepts connections into its backlog and never speaks: the worst case of a session bus.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (root() / "bus").string();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);

    auto started = std::chrono::steady_clock::now();
    int code = run_as_new_process([] { return protect_secret("key").ok(); });
    auto elapsed = std::chrono::steady_clock::now() - started;
    ::close(listener);
    EXPECT_EQ(code, 0);
    EXPECT_LT(elapsed, 15s);
    EXPECT_TRUE(std::filesystem::exists(key_file()));
}

TEST_F(KeystoreTest, SecretServiceHoldsTheKeyWhenOneAnswers) {
    if (!test::program_available("dbus-daemon") || !test::program_available("gnome-keyring-daemon"))
        GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon missing";
    // A bus of our own without service activation: otherwise the bus may start a keyring
    // daemon of its own, without a login keyring, before ours has claimed the name.
    write_text(root() / "bus.conf", "<busconfig><type>session</type><listen>" + bus_address() +
                                        "</listen><auth>EXTERNAL</auth>"
                                        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    test::PeerProcess bus({"dbus-daemon", "--config-file=" + (root() / "bus.conf").string(), "--nofork"},
                          root() / "dbus.log");
    for (int i = 0; i < 100 && !std::filesystem::exists(root() / "bus"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(root() / "bus"));
    write_text(root() / "password", "test-password");
    // --unlock reads the login password from standard input and creates the login keyring,
    // which then serves as the default collection.
    test::PeerProcess keyring(
        {"env", "DBUS_SESSION_BUS_ADDRESS=" + bus_address(), "HOME=" + (root() / "home").string(),
         "XDG_DATA_HOME=" + (root() / "data").string(), "XDG_CONFIG_HOME=" + (root() / "config").string(), "sh", "-c",
         "exec gnome-keyring-daemon --foreground --unlock --components=secrets < \"$0\"",
         (root() / "password").string()},
        root() / "keyring.log");

    auto sealed_file = root() / "sealed";
    bool stored = false;
    for (int attempt = 0; attempt < 20 && !stored; ++attempt) {
        // The daemon needs a moment to claim its name on the bus.
        stored = run_as_new_process([&] {
                     auto sealed = protect_secret("live_key_1");
                     if (!sealed) return false;
                     std::ofstream(sealed_file, std::ios::binary) << sealed.value();
                     return true;
                 }) == 0 &&
                 !std::filesystem::exists(key_file());
        if (!stored) std::filesystem::remove(key_file());
        if (!stored) std::this_thread::sleep_for(250ms);
    }
    if (!stored) GTEST_SKIP() << "the secret service did not come up: " << test::read_file(root() / "keyring.log");

    // A later run finds the key in the secret service again.
    EXPECT_EQ(run_as_new_process([&] {
                  auto plain = unprotect_secret(test::read_file(sealed_file));
                  return plain.ok() && plain.value() == "live_key_1";
              }),
              0);
    EXPECT_FALSE(std::filesystem::exists(key_file()));

    // Without the secret service, the same data cannot be opened (and nothing is invented).
    keyring.stop();
    bus.stop();
    EXPECT_EQ(run_as_new_process([&] { return !unprotect_secret(test::read_file(sealed_file)).ok(); }), 0);
}

}  // namespace
}  // namespace orvanto::platform
