#include "platform/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace orvanto::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "orvanto-instance-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Collects the requests a guard was handed.
class Requests {
public:
    std::function<void(const ActivationRequest&)> handler() {
        return [this](const ActivationRequest& request) {
            std::lock_guard lock(m_mutex);
            m_ids.push_back(request.startup_id);
            m_changed.notify_all();
        };
    }
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 5s, [&] { return m_ids.size() >= count; });
        return m_ids;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_ids;
};

sockaddr_un socket_address_in(const fs::path& folder) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (folder / "instance.sock").c_str());
    return address;
}

class StartupId {
public:
    explicit StartupId(const char* value) {
        if (value) ::setenv("DESKTOP_STARTUP_ID", value, 1); else ::unsetenv("DESKTOP_STARTUP_ID");
    }
    ~StartupId() { ::unsetenv("DESKTOP_STARTUP_ID"); }
};

TEST(SingleInstance, ALaterStartHandsItsRequestToTheHolder) {
    struct Case {
        const char* startup_id;
        std::string received;
    };
    const std::vector<Case> cases = {
        {nullptr, ""},
        {"launcher-4711-host-orvanto-1_TIME98765", "launcher-4711-host-orvanto-1_TIME98765"},
        {"with blank\nand break", "withblankandbreak"},
    };
    TempFolder folder;
    auto holder = claim_instance(folder.path(), 2s);
    ASSERT_EQ(holder.outcome, InstanceClaimOutcome::first) << holder.error;
    ASSERT_TRUE(holder.guard);
    EXPECT_EQ(holder.error, "");
    Requests requests;
    ASSERT_TRUE(holder.guard->serve(requests.handler()));

    for (std::size_t i = 0; i < cases.size(); ++i) {
        StartupId id(cases[i].startup_id);
        auto later = claim_instance(folder.path(), 2s);
        EXPECT_EQ(later.outcome, InstanceClaimOutcome::handed_over) << later.error;
        EXPECT_FALSE(later.guard);
        auto received = requests.wait_for(i + 1);
        ASSERT_EQ(received.size(), i + 1);
        EXPECT_EQ(received[i], cases[i].received);
    }
}

TEST(SingleInstance, ALaterStartWaitsForAHolderThatIsStillStarting) {
    TempFolder folder;
    auto holder = claim_instance(folder.path(), 2s);
    ASSERT_EQ(holder.outcome, InstanceClaimOutcome::first);
    Requests requests;
    std::thread late_serve([&] {
        std::this_thread::sleep_for(300ms);
        (void)holder.guard->serve(requests.handler());
    });
    auto later = claim_instance(folder.path(), 5s);
    late_serve.join();
    EXPECT_EQ(later.outcome, InstanceClaimOutcome::handed_over) << later.error;
    EXPECT_EQ(requests.wait_for(1).size(), 1u);
}

TEST(SingleInstance, AHolderThatNeverAnswersIsReportedAfterThePatience) {
    TempFolder folder;
    auto holder = claim_instance(folder.path(), 2s);
    ASSERT_EQ(holder.outcome, InstanceClaimOutcome::first);
    const auto started = std::chrono::steady_clock::now();
    auto later = claim_instance(folder.path(), 300ms);
    EXPECT_EQ(later.outcome, InstanceClaimOutcome::holder_silent);
    EXPECT_FALSE(later.guard);
    EXPECT_NE(later.error, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(SingleInstance, ASocketLeftByADeadHolderIsReplaced) {
    TempFolder folder;
    // What a killed holder leaves: the socket file with nobody listening, and no lock held.
    {
        int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = socket_address_in(folder.path());
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
        ASSERT_TRUE(fs::exists(address.sun_path));
    }
    auto holder = claim_instance(folder.path(), 2s);
    ASSERT_EQ(holder.outcome, InstanceClaimOutcome::first) << holder.error;
    EXPECT_EQ(holder.error, "");
    Requests requests;
    ASSERT_TRUE(holder.guard->serve(requests.handler()));
    EXPECT_EQ(claim_instance(folder.path(), 2s).outcome, InstanceClaimOutcome::handed_over);
}

TEST(SingleInstance, AWaitingStartTakesOverWhenTheHolderDies) {
    TempFolder folder;
    // A holder that dies while the later start waits: its lock goes with its descriptor.
    int lock = ::open((folder.path() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    std::thread dies([lock] {
        std::this_thread::sleep_for(300ms);
        ::close(lock);
    });
    auto claim = claim_instance(folder.path(), 5s);
    dies.join();
    EXPECT_EQ(claim.outcome, InstanceClaimOutcome::first) << claim.error;
    EXPECT_TRUE(claim.guard);
}

TEST(SingleInstance, RacingStartsEndWithOneHolder) {
    TempFolder folder;
    constexpr int starts = 8;
    std::vector<InstanceClaim> claims(starts);
    Requests requests;
    std::vector<std::thread> threads;
    for (int i = 0; i < starts; ++i) {
        threads.emplace_back([&, i] {
            claims[i] = claim_instance(folder.path(), 10s);
            if (claims[i].guard) (void)claims[i].guard->serve(requests.handler());
        });
    }
    for (auto& thread : threads) thread.join();
    int first = 0, handed_over = 0;
    for (const auto& claim : claims) {
        first += claim.outcome == InstanceClaimOutcome::first;
        handed_over += claim.outcome == InstanceClaimOutcome::handed_over;
    }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(handed_over, starts - 1);
    EXPECT_EQ(requests.wait_for(starts - 1).size(), std::size_t{starts - 1});
}

TEST(SingleInstance, AFolderPathLongerThanASocketAddressWorks) {
    TempFolder base;
    fs::path folder = base.path();
    while (folder.string().size() < 200) folder /= "a-rather-long-folder-name";
    fs::create_directories(folder);
    auto holder = claim_instance(folder, 2s);
    ASSERT_EQ(holder.outcome, InstanceClaimOutcome::first);
    EXPECT_EQ(holder.error, "");
    Requests requests;
    ASSERT_TRUE(holder.guard->serve(requests.handler()));
    EXPECT_EQ(claim_instance(folder, 2s).outcome, InstanceClaimOutcome::handed_over);
}

TEST(SingleInstance, AMalformedRequestIsIgnoredAndTheNextOneAnswered) {
    TempFolder folder;
    auto holder = claim_instance(folder.path(), 2s);
    ASSERT_EQ(holder.outcome, InstanceClaimOutcome::first);
    Requests requests;
    ASSERT_TRUE(holder.guard->serve(requests.handler()));
    for (const char* junk : {"hello\n", "activatex\n", ""}) {
        int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = socket_address_in(folder.path());
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::send(client, junk, std::strlen(junk), MSG_NOSIGNAL), static_cast<ssize_t>(std::strlen(junk)));
        ::shutdown(client, SHUT_WR);
        char answer[8];
        EXPECT_EQ(::recv(client, answer, sizeof answer, 0), 0) << junk;
        ::close(client);
    }
    EXPECT_EQ(claim_instance(folder.path(), 2s).outcome, InstanceClaimOutcome::handed_over);
    EXPECT_EQ(requests.wait_for(1).size(), 1u);
}

TEST(SingleInstance, AFolderThatCannotBeLockedLeavesTheStartUnguarded) {
    TempFolder folder;
    auto claim = claim_instance(folder.path() / "missing", 1s);
    EXPECT_EQ(claim.outcome, InstanceClaimOutcome::unguarded);
    EXPECT_FALSE(claim.guard);
    EXPECT_NE(claim.error.find("instance.lock"), std::string::npos) << claim.error;
}

}  // namespace
}  // namespace orvanto::platform
