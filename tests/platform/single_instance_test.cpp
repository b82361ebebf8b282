#include "platform/single_instance.h"
#include "support/other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
        if (value) ::setenv("DESKTOP_STARTUP_ID", value, 1);
        else ::unsetenv("DESKTOP_STARTUP_ID");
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

TEST(SingleInstance, LaterStartsLearnWhatKindOfProgramHoldsTheFolder) {
    const std::string address = "http://127.0.0.1:8977/#0123456789abcdef0123456789abcdef";
    struct Case {
        const char* holder;
        InstanceAsk ask;
        InstanceClaimOutcome outcome;
        std::string service_address;
        std::size_t requests;  // what reached the holder's handler
    };
    const Case cases[] = {
        // A desktop start on a service's folder: told where its page is; nothing is activated.
        {"service", InstanceAsk::activate, InstanceClaimOutcome::held_by_service, address, 0},
        {"service", InstanceAsk::identify, InstanceClaimOutcome::held_by_service, address, 0},
        // A service start on a desktop's folder: told it is taken, without bringing the window up.
        {"desktop", InstanceAsk::identify, InstanceClaimOutcome::handed_over, "", 0},
        {"desktop", InstanceAsk::activate, InstanceClaimOutcome::handed_over, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.holder) + (c.ask == InstanceAsk::identify ? ", identify" : ", activate"));
        TempFolder folder;
        auto holder = claim_instance(folder.path(), 2s, InstanceAsk::identify);
        ASSERT_EQ(holder.outcome, InstanceClaimOutcome::first) << holder.error;
        if (std::string_view(c.holder) == "service") holder.guard->serve_as_service(address);
        Requests requests;
        ASSERT_TRUE(holder.guard->serve(requests.handler()));
        auto later = claim_instance(folder.path(), 2s, c.ask);
        EXPECT_EQ(later.outcome, c.outcome) << later.error;
        EXPECT_FALSE(later.guard);
        EXPECT_EQ(later.service_address, c.service_address);
        // A holder answers after its handler returned: what reached it has reached it now.
        EXPECT_EQ(requests.wait_for(0).size(), c.requests);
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
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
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

// Starts at once on one folder; each holder serves the requests.
std::vector<InstanceClaim> racing_starts(const fs::path& folder, int starts, Requests& requests) {
    std::vector<InstanceClaim> claims(starts);
    std::vector<std::thread> threads;
    for (int i = 0; i < starts; ++i) {
        threads.emplace_back([&, i] {
            claims[i] = claim_instance(folder, 10s);
            if (claims[i].guard) (void)claims[i].guard->serve(requests.handler());
        });
    }
    for (auto& thread : threads) thread.join();
    return claims;
}

TEST(SingleInstance, RacingStartsEndWithOneHolder) {
    TempFolder folder;
    constexpr int starts = 8;
    Requests requests;
    auto claims = racing_starts(folder.path(), starts, requests);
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

// Binds a socket at path and closes it: what a holder that died leaves there.
void leave_stale_socket(const fs::path& path) {
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    (void)::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(stale);
}

bool connects(const fs::path& folder) {
    int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = socket_address_in(folder);
    const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(client);
    return connected;
}

std::string read_text(const fs::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// What was moved aside from the place of name ("instance.lock" or "instance.sock") in folder.
std::vector<fs::path> moved_aside(const fs::path& folder, const std::string& name = "instance.lock") {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(name + ".moved-")) found.push_back(entry.path());
    }
    return found;
}

// Runs body in a child process as another user when the tests run as root (whom file modes do
// not stop), else as this user. Answers body's failure text, empty when it passed.
std::string as_unprivileged_user(const fs::path& folder, const std::function<std::string()>& body) {
    if (!test::can_act_as_other_user()) return body();
    if (::chown(folder.c_str(), test::OTHER_USER, test::OTHER_USER) != 0 ||
        ::chmod(folder.parent_path().c_str(), 0755) != 0) {
        return "cannot hand the folder to another user";
    }
    return test::as_other_user(body);
}

// chattr +i on path for the scope; root alone may set it, and not every file system keeps it.
class Immutable {
public:
    explicit Immutable(fs::path path) : m_path(std::move(path)) {
        m_set = ::geteuid() == 0 && std::system(("chattr +i '" + m_path.string() + "' 2>/dev/null").c_str()) == 0;
    }
    ~Immutable() {
        if (m_set) (void)std::system(("chattr -i '" + m_path.string() + "'").c_str());
    }
    bool set() const { return m_set; }

private:
    fs::path m_path;
    bool m_set = false;
};

std::string expect_claims(const fs::path& folder, InstanceClaimOutcome expected, bool error_expected) {
    auto holder = claim_instance(folder, 2s);
    if (holder.outcome != expected)
        return "the claim ended as " + std::to_string(int(holder.outcome)) + ": " + holder.error;
    if (!holder.guard) return "no guard";
    if (error_expected != !holder.error.empty()) return "unexpected error text: '" + holder.error + "'";
    if (error_expected && holder.error.find("instance.lock") == std::string::npos)
        return "error names no lock: " + holder.error;
    Requests requests;
    if (!holder.guard->serve(requests.handler())) return "cannot serve";
    // A later start is handed over: so the lock is held, or at least the socket answers.
    auto later = claim_instance(folder, 5s);
    if (later.outcome != InstanceClaimOutcome::handed_over) return "a later start was not handed over: " + later.error;
    if (requests.wait_for(1).size() != 1) return "the holder got no request";
    return {};
}

TEST(SingleInstance, ALockPathThatCannotBeWrittenOrIsNoFileStillGuards) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& lock)> make;
        InstanceClaimOutcome outcome;
        bool moved_aside;
    };
    const std::vector<Case> cases = {
        // As after one start as root: readable, not writable.
        {"a lock file only its owner may write",
         [](const fs::path& lock) {
             std::ofstream(lock).put('x');
             ::chmod(lock.c_str(), 0444);
         },
         InstanceClaimOutcome::first, false},
        {"a folder", [](const fs::path& lock) { fs::create_directories(lock / "inside"); }, InstanceClaimOutcome::first,
         true},
        {"a symbolic link to a file elsewhere",
         [](const fs::path& lock) {
             std::ofstream(lock.parent_path() / "elsewhere" / "kept") << "kept";
             fs::create_symlink(lock.parent_path() / "elsewhere" / "kept", lock);
         },
         InstanceClaimOutcome::first, true},
        {"a dangling symbolic link", [](const fs::path& lock) { fs::create_symlink("/nonexistent/lock", lock); },
         InstanceClaimOutcome::first, true},
        {"a FIFO", [](const fs::path& lock) { ::mkfifo(lock.c_str(), 0600); }, InstanceClaimOutcome::first, true},
        {"a socket", [](const fs::path& lock) { leave_stale_socket(lock); }, InstanceClaimOutcome::first, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder base;
        const fs::path folder = base.path() / "data";
        fs::create_directories(folder);
        fs::create_directories(base.path() / "elsewhere");
        const fs::path lock = folder / "instance.lock";
        c.make(lock);
        EXPECT_EQ(as_unprivileged_user(folder, [&] { return expect_claims(folder, c.outcome, false); }), "");
        const auto aside = moved_aside(folder);
        EXPECT_EQ(aside.size(), c.moved_aside ? 1u : 0u);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
        if (fs::exists(base.path() / "elsewhere" / "kept")) {
            EXPECT_EQ(read_text(base.path() / "elsewhere" / "kept"), "kept");
        }
    }
}

TEST(SingleInstance, WithNoLockToBeHadTheStartStillAnswersLaterOnes) {
    TempFolder base;
    const fs::path folder = base.path() / "data";
    fs::create_directories(folder);
    const fs::path lock = folder / "instance.lock";
    if (::geteuid() == 0) {
        // Root may open any file, so the lock is a folder that cannot be moved aside.
        fs::create_directories(lock);
        Immutable fixed(lock);
        if (!fixed.set()) GTEST_SKIP() << "chattr +i is not available here";
        EXPECT_EQ(
            as_unprivileged_user(folder, [&] { return expect_claims(folder, InstanceClaimOutcome::unguarded, true); }),
            "");
    } else {
        std::ofstream(lock).put('x');
        ::chmod(lock.c_str(), 0);
        EXPECT_EQ(expect_claims(folder, InstanceClaimOutcome::unguarded, true), "");
    }
}

TEST(SingleInstance, RacingStartsMoveAFolderAsideOnceAndEndWithOneHolder) {
    TempFolder folder;
    fs::create_directories(folder.path() / "instance.lock");
    constexpr int starts = 8;
    Requests requests;
    auto claims = racing_starts(folder.path(), starts, requests);
    int first = 0;
    for (const auto& claim : claims) {
        first += claim.outcome == InstanceClaimOutcome::first;
        if (claim.outcome != InstanceClaimOutcome::first) {
            EXPECT_EQ(claim.outcome, InstanceClaimOutcome::handed_over) << claim.error;
        }
    }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(moved_aside(folder.path()).size(), 1u);
    EXPECT_EQ(requests.wait_for(starts - 1).size(), std::size_t{starts - 1});
}

TEST(SingleInstance, AHolderThatStopsServingLetsALaterStartWaitAndTakeOver) {
    TempFolder folder;
    auto holder = claim_instance(folder.path(), 2s);
    ASSERT_EQ(holder.outcome, InstanceClaimOutcome::first);
    Requests requests;
    ASSERT_TRUE(holder.guard->serve(requests.handler()));
    // A client that connected and says nothing does not hold the stop up.
    int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = socket_address_in(folder.path());
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    holder.guard->stop_serving();
    EXPECT_FALSE(connects(folder.path()));
    ::close(silent);
    // The holder's process ends a little later (its streams are being stopped).
    std::thread ends([&] {
        std::this_thread::sleep_for(300ms);
        holder.guard.reset();
    });
    auto later = claim_instance(folder.path(), 10s);
    ends.join();
    EXPECT_EQ(later.outcome, InstanceClaimOutcome::first) << later.error;
    EXPECT_TRUE(requests.wait_for(0).empty());
}

TEST(SingleInstance, ASocketPathRemovedOrReplacedIsMadeAgain) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& socket)> change;
    };
    const std::vector<Case> cases = {
        {"removed", [](const fs::path& socket) { fs::remove(socket); }},
        {"replaced by a file",
         [](const fs::path& socket) {
             fs::remove(socket);
             std::ofstream(socket).put('x');
         }},
        {"replaced by another socket",
         [](const fs::path& socket) {
             fs::rename(socket, socket.parent_path() / "elsewhere.sock");
             leave_stale_socket(socket);
         }},
        // In one step, so that the guard cannot bind again between a removal and the new folder.
        {"swapped with a folder",
         [](const fs::path& socket) {
             const fs::path other = socket.parent_path() / "other";
             fs::create_directories(other / "inside");
             ASSERT_EQ(::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, socket.c_str(), RENAME_EXCHANGE), 0)
                 << std::strerror(errno);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        auto holder = claim_instance(folder.path(), 2s);
        ASSERT_EQ(holder.outcome, InstanceClaimOutcome::first);
        Requests requests;
        ASSERT_TRUE(holder.guard->serve(requests.handler()));
        c.change(folder.path() / "instance.sock");
        auto later = claim_instance(folder.path(), 10s);
        EXPECT_EQ(later.outcome, InstanceClaimOutcome::handed_over) << later.error;
        EXPECT_EQ(requests.wait_for(1).size(), 1u);
    }
}

TEST(SingleInstance, WhatIsNoSocketWhereTheSocketGoesIsMovedAsideAtTheClaim) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& socket)> make;
    };
    const std::vector<Case> cases = {
        {"a folder",
         [](const fs::path& socket) {
             fs::create_directories(socket);
             std::ofstream(socket / "kept") << "kept";
         }},
        {"a file", [](const fs::path& socket) { std::ofstream(socket) << "kept"; }},
        {"a FIFO", [](const fs::path& socket) { ::mkfifo(socket.c_str(), 0600); }},
        {"a symbolic link to a folder",
         [](const fs::path& socket) {
             fs::create_directories(socket.parent_path() / "target");
             fs::create_symlink(socket.parent_path() / "target", socket);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const fs::path socket = folder.path() / "instance.sock";
        c.make(socket);
        auto holder = claim_instance(folder.path(), 2s);
        ASSERT_EQ(holder.outcome, InstanceClaimOutcome::first);
        EXPECT_EQ(holder.error, "");
        Requests requests;
        ASSERT_TRUE(holder.guard->serve(requests.handler()));
        auto later = claim_instance(folder.path(), 5s);
        EXPECT_EQ(later.outcome, InstanceClaimOutcome::handed_over) << later.error;
        EXPECT_EQ(requests.wait_for(1).size(), 1u);
        const auto aside = moved_aside(folder.path(), "instance.sock");
        ASSERT_EQ(aside.size(), 1u);
        if (fs::is_directory(fs::symlink_status(aside[0]))) {
            EXPECT_EQ(read_text(aside[0] / "kept"), "kept");
        } else if (fs::is_regular_file(fs::symlink_status(aside[0]))) {
            EXPECT_EQ(read_text(aside[0]), "kept");
        }
    }
}

TEST(SingleInstance, ASocketPathThatCannotBeClearedIsToldAndMadeOnceItCanBe) {
    TempFolder base;
    const fs::path folder = base.path() / "data";
    fs::create_directories(folder);
    EXPECT_EQ(as_unprivileged_user(folder,
                                   [&]() -> std::string {
                                       std::ofstream(folder / "instance.lock").put('x');
                                       fs::create_directories(folder / "instance.sock" / "inside");
                                       // A data folder that may not be changed: the folder at the socket's
                                       // place stays there.
                                       if (::chmod(folder.c_str(), 0555) != 0)
                                           return "cannot make the folder read-only";
                                       auto holder = claim_instance(folder, 2s);
                                       if (holder.outcome != InstanceClaimOutcome::first)
                                           return "the claim was not first: " + holder.error;
                                       if (holder.error.find("instance.sock") == std::string::npos)
                                           return "the error names no socket: '" + holder.error + "'";
                                       Requests requests;
                                       if (!holder.guard->serve(requests.handler())) return "cannot serve";
                                       // Once the way is clear, the guard's watch makes the socket.
                                       if (::chmod(folder.c_str(), 0755) != 0) return "cannot make the folder writable";
                                       std::error_code error;
                                       fs::remove_all(folder / "instance.sock", error);
                                       if (error) return "cannot remove the folder: " + error.message();
                                       auto later = claim_instance(folder, 10s);
                                       if (later.outcome != InstanceClaimOutcome::handed_over)
                                           return "a later start was not handed over: " + later.error;
                                       if (requests.wait_for(1).size() != 1) return "the holder got no request";
                                       return {};
                                   }),
              "");
}

TEST(SingleInstance, AFolderThatCannotBeLockedLeavesTheStartUnguarded) {
    TempFolder folder;
    auto claim = claim_instance(folder.path() / "missing", 1s);
    EXPECT_EQ(claim.outcome, InstanceClaimOutcome::unguarded);
    ASSERT_TRUE(claim.guard);
    EXPECT_FALSE(claim.guard->serve([](const ActivationRequest&) {}));
    EXPECT_NE(claim.error.find("instance.lock"), std::string::npos) << claim.error;
}

}  // namespace
}  // namespace orvanto::platform
