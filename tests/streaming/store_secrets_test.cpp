// Stream keys and proxy passwords across runs of the application when its protection key is
// missing, damaged or cannot be had. The key is looked up once per process, so every run is a
// process of its own (secrets_driver) with the per-user folders this test gives it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "streaming/records_json.h"
#include "support/peer.h"

#if !defined(SECRETS_DRIVER) || !defined(NO_HARD_LINKS)
#error "SECRETS_DRIVER and NO_HARD_LINKS must name the driver and the preloaded library"
#endif

namespace orvanto::test {
namespace {

// Root reads and renames whatever it likes; runs that must meet a file or folder they may not
// read or change run as this unprivileged user instead.
constexpr uid_t OTHER_USER = 65534;

enum class RunAs { this_user, unprivileged };

struct Outcome {
    std::string report;    // one line per loaded destination: name, stream key, password
    std::string refusals;  // one line per session with a secret it cannot read: name, what its start answers
    std::string errors;    // what the run wrote to standard error
};

class StoreSecretsTest : public ::testing::Test {
protected:
    std::filesystem::path data_folder() const { return m_root.path() / "data" / "app"; }
    std::filesystem::path sessions_file() const { return data_folder() / "sessions.json"; }
    std::filesystem::path config_home() const { return m_root.path() / "config"; }
    std::filesystem::path key_folder() const { return config_home() / "com.kelmira.zentrova"; }
    std::filesystem::path key_file() const { return key_folder() / "secrets.key"; }
    const std::filesystem::path& root() const { return m_root.path(); }

    // One run of the application; `session` is {name, stream key, proxy password} to create.
    Outcome run(std::vector<std::string> session = {}, std::vector<std::string> environment = {},
                std::filesystem::path config = {}, RunAs run_as = RunAs::this_user) {
        if (config.empty()) config = config_home();
        std::filesystem::create_directories(data_folder());
        auto report = root() / "report.txt";
        auto refusals = root() / "report.txt.refusals";
        auto errors = root() / "errors.txt";
        for (const auto& file : {report, refusals, errors}) std::filesystem::remove(file);
        std::vector<std::string> argv;
        if (run_as == RunAs::unprivileged && ::geteuid() == 0) {
            argv = {"setpriv", "--reuid=" + std::to_string(OTHER_USER), "--regid=" + std::to_string(OTHER_USER),
                    "--clear-groups", "--"};
        }
        argv.insert(argv.end(), {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "HOME=" + (root() / "home").string(),
                                 "XDG_DATA_HOME=" + (root() / "data").string(), "XDG_CONFIG_HOME=" + config.string(),
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root() / "no-bus").string()});
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.insert(argv.end(), {SECRETS_DRIVER, data_folder().string(), report.string()});
        argv.insert(argv.end(), session.begin(), session.end());
        Outcome result;
        {
            PeerProcess driver(argv, errors);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (driver.running() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        result.report = read_file(report);
        result.refusals = read_file(refusals);
        result.errors = read_file(errors);
        return result;
    }

    // The stored text of each secret in the sessions file, by session name: {stream key, password}.
    std::map<std::string, std::pair<std::string, std::string>> stored_secrets() const {
        std::map<std::string, std::pair<std::string, std::string>> found;
        auto sessions = nlohmann::json::parse(read_file(sessions_file()), nullptr, false);
        if (!sessions.is_array()) return found;
        for (const auto& session : sessions) {
            const auto& stream = session["streams"][0];
            found[session["name"]] = {stream["stream_key"], stream["proxy"]["password"]};
        }
        return found;
    }

    // Adds a session to the sessions file as an old or hand-made file would hold it.
    void add_stored_session(const std::string& name, const std::string& stream_key, const std::string& password) {
        auto sessions = nlohmann::ordered_json::parse(read_file(sessions_file()));
        auto session = sessions.at(0);
        session["id"] = "hand-made-" + name;
        session["name"] = name;
        session["streams"][0]["stream_key"] = stream_key;
        session["streams"][0]["proxy"]["password"] = password;
        sessions.push_back(session);
        std::ofstream(sessions_file(), std::ios::binary | std::ios::trunc) << sessions.dump(2);
    }

    std::vector<std::filesystem::path> files_starting(const std::filesystem::path& folder,
                                                      const std::string& prefix) const {
        std::vector<std::filesystem::path> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
        return found;
    }

    // What an unprivileged run needs: everything here its own, as this user's files are.
    void hand_over_to_other_user() {
        if (::geteuid() != 0) return;
        ::chmod(root().c_str(), 0755);
        ::chown(root().c_str(), OTHER_USER, OTHER_USER);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root()))
            ::lchown(entry.path().c_str(), OTHER_USER, OTHER_USER);
    }

private:
    TempDir m_root{"orvanto-store-secrets"};
};

bool is_protected(const std::string& stored) {
    return stored.starts_with(streaming::PROTECTED_SECRET_PREFIX) && stored.size() > streaming::LEFT_OUT_SECRET.size();
}

// Each way the protection key can be had or not, against each kind of value the file holds:
// a secret read in clear, an empty one, one protected with the key of an earlier run.
TEST_F(StoreSecretsTest, StoredSecretsSurviveEveryStateOfTheKey) {
    enum class Key { usable, none, moved_aside };
    struct Case {
        std::string name;
        Key key;
        // Takes the key away (or not); gives the configuration folder to use.
        std::function<std::filesystem::path()> take_key_away;
        RunAs run_as = RunAs::this_user;
        std::string kept_aside;     // what the key path was, now under secrets.key.unreadable-<time>
        std::string problem;        // what the line on standard error says of the key file
        bool mended_later = false;  // the moved key file is made readable before the next run
    };
    const auto blocked_config = root() / "blocker" / "config";
    const std::vector<Case> cases = {
        {"key file", Key::usable, [&] { return config_home(); }},
        // The key's folder cannot be made: its parent is a regular file.
        {"no key can be had", Key::none,
         [&] {
             std::ofstream(root() / "blocker") << "a file, not a folder";
             return blocked_config;
         }},
        {"key path is a folder", Key::moved_aside,
         [&] {
             std::filesystem::remove(key_file());
             std::filesystem::create_directory(key_file());
             return config_home();
         },
         RunAs::this_user, "folder", "is a folder"},
        {"key file cannot be read", Key::moved_aside,
         [&] {
             hand_over_to_other_user();
             std::filesystem::permissions(key_file(), std::filesystem::perms::none);
             return config_home();
         },
         RunAs::unprivileged, "file", "cannot be read: Permission denied", true},
        {"key path is a link to nothing", Key::moved_aside,
         [&] {
             std::filesystem::remove(key_file());
             std::filesystem::create_symlink(root() / "gone.key", key_file());
             return config_home();
         },
         RunAs::this_user, "link", "is a link to nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root() / "blocker");
        std::filesystem::remove_all(data_folder());
        std::filesystem::remove_all(config_home());
        ASSERT_EQ(run({"Protected", "key-protected", "pass-protected"}).errors, "");
        add_stored_session("Plain", "key-plain", "pass-plain");
        add_stored_session("Empty", "", "");
        const auto before = stored_secrets();
        ASSERT_TRUE(is_protected(before.at("Protected").first));

        const auto config = c.take_key_away();
        Outcome first = run({"New", "key-new", "pass-new"}, {}, config, c.run_as);
        const bool key_readable = c.key == Key::usable;
        EXPECT_EQ(first.report, std::string("Empty\t\t\n") + "Plain\tkey-plain\tpass-plain\n" +
                                    (key_readable ? "Protected\tkey-protected\tpass-protected\n"
                                                  : "Protected\t<unreadable>\t<unreadable>\n"));
        auto stored = stored_secrets();
        ASSERT_EQ(stored.size(), 4u) << read_file(sessions_file());
        EXPECT_EQ(stored["Empty"], std::make_pair(std::string(), std::string()));
        if (c.key == Key::none) {
            // Nothing is lost and nothing new is in clear: the clear values go back as they were
            // read, the protected ones as stored, the new ones are left out.
            EXPECT_EQ(stored["Plain"], std::make_pair(std::string("key-plain"), std::string("pass-plain")));
            EXPECT_EQ(stored["Protected"], before.at("Protected"));
            EXPECT_EQ(stored["New"].first, streaming::LEFT_OUT_SECRET);
            EXPECT_EQ(stored["New"].second, streaming::LEFT_OUT_SECRET);
            EXPECT_EQ(std::count(first.errors.begin(), first.errors.end(), '\n'), 1) << first.errors;
            EXPECT_NE(first.errors.find(blocked_config.string()), std::string::npos) << first.errors;
        } else {
            EXPECT_TRUE(is_protected(stored["Plain"].first) && is_protected(stored["Plain"].second))
                << stored["Plain"].first;
            EXPECT_TRUE(is_protected(stored["New"].first) && is_protected(stored["New"].second));
            if (c.key == Key::moved_aside) {
                EXPECT_EQ(stored["Protected"], before.at("Protected"));
            } else {
                EXPECT_EQ(first.errors, "");
            }
        }
        EXPECT_EQ(read_file(sessions_file()).find("of-new"), std::string::npos);

        if (c.key == Key::moved_aside) {
            // Kept under another name, never removed; a new key file took its place.
            auto kept = files_starting(key_folder(), "secrets.key.unreadable-");
            EXPECT_EQ(kept.size(), 1u);
            if (kept.size() == 1) {
                auto kind = std::filesystem::symlink_status(kept[0]).type();
                EXPECT_EQ(kind, c.kept_aside == "folder" ? std::filesystem::file_type::directory
                                : c.kept_aside == "link" ? std::filesystem::file_type::symlink
                                                         : std::filesystem::file_type::regular);
            }
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(key_file())));
            // Said once, naming the moved file, so that the user knows where the old key went.
            if (kept.size() == 1) {
                EXPECT_EQ(first.errors, "protection key: the key file " + key_file().string() + " " + c.problem +
                                            "; it is kept as " + kept[0].string() +
                                            " and a new key protects what is saved from now on. Stream keys and proxy "
                                            "passwords saved with the old key open again once " +
                                            kept[0].string() + " can be read.\n");
                if (c.mended_later) std::filesystem::permissions(kept[0], std::filesystem::perms::owner_read);
            }
        }

        // The next run, the key given back where there was none: everything that was not left
        // out reads again, and a secret read in clear is protected at the first save with a key.
        std::filesystem::remove_all(root() / "blocker");
        Outcome second = run({"Later", "key-later", "pass-later"});
        EXPECT_EQ(second.errors, "");
        std::string expected = "Empty\t\t\n";
        if (c.key != Key::none) expected += "New\tkey-new\tpass-new\n";
        else expected += "New\t<unreadable>\t<unreadable>\n";
        expected += "Plain\tkey-plain\tpass-plain\n";
        // A key file moved aside is tried again: mended, it opens what it protected.
        expected += c.key == Key::moved_aside && !c.mended_later ? "Protected\t<unreadable>\t<unreadable>\n"
                                                                 : "Protected\tkey-protected\tpass-protected\n";
        EXPECT_EQ(second.report, expected);
        stored = stored_secrets();
        EXPECT_TRUE(is_protected(stored["Plain"].first) && is_protected(stored["Plain"].second));
        EXPECT_EQ(stored["Empty"], std::make_pair(std::string(), std::string()));
        EXPECT_EQ(read_file(sessions_file()).find("key-plain"), std::string::npos);
        if (c.key == Key::none) {
            EXPECT_EQ(second.refusals.find("New\tA stream key or proxy password of this session was not saved"), 0u)
                << second.refusals;
        }
    }
}

// Where not even a new key can be made, the start of a session whose secret was left out says
// which key file is the trouble and why, so that the user can mend it.
TEST_F(StoreSecretsTest, WhereNoKeyCanBeMadeTheRefusalNamesTheKeyFile) {
    ASSERT_EQ(run().errors, "");
    std::filesystem::create_directories(key_file());
    hand_over_to_other_user();
    std::filesystem::permissions(key_folder(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto restore = [&] { std::filesystem::permissions(key_folder(), std::filesystem::perms::owner_all); };

    Outcome first = run({"New", "key-new", "pass-new"}, {}, {}, RunAs::unprivileged);
    EXPECT_EQ(std::count(first.errors.begin(), first.errors.end(), '\n'), 1) << first.errors;
    EXPECT_NE(first.errors.find(key_file().string() + " is a folder and cannot be moved aside"), std::string::npos)
        << first.errors;
    EXPECT_EQ(stored_secrets()["New"].first, streaming::LEFT_OUT_SECRET);

    Outcome second = run({}, {}, {}, RunAs::unprivileged);
    EXPECT_EQ(second.report, "New\t<unreadable>\t<unreadable>\n");
    EXPECT_EQ(second.refusals.find("New\tA stream key or proxy password of this session was not saved, as it cannot be "
                                   "protected: no secret store answered, and the key file " +
                                   key_file().string() + " is a folder and cannot be moved aside"),
              0u)
        << second.refusals;
    EXPECT_TRUE(std::filesystem::is_directory(key_file()));
    restore();
}

// Saving fails for the whole run: the run says so once on standard error, naming the file and
// why, and every command still answers as it would (each create here succeeds).
TEST_F(StoreSecretsTest, ASaveThatFailsIsToldOnceOnStandardError) {
    struct Case {
        std::string name;
        std::function<void()> spoil;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"read-only data folder",
         [&] {
             hand_over_to_other_user();
             std::filesystem::permissions(data_folder(),
                                          std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
         },
         ": changes cannot be saved to " + sessions_file().string() + ": cannot create a file in " +
             data_folder().string() + ": Permission denied\n"},
        // Left by a run as root: a folder and a file this user cannot change, the file unreadable.
        // Left by a run as root in the user's own folder: the file alone is another user's, so it
        // could be moved aside, but nothing is wrong with it and it must not vanish from the list.
        {"sessions file of another user",
         [&] {
             hand_over_to_other_user();
             if (::geteuid() == 0) {
                 ::chown(sessions_file().c_str(), 0, 0);
                 ::chmod(sessions_file().c_str(), 0600);
             } else {
                 ::chmod(sessions_file().c_str(), 0);
             }
         },
         ": changes cannot be saved to " + sessions_file().string() +
             ": it cannot be read and is kept as it is "
             "(cannot open " +
             sessions_file().string() + ": Permission denied)\n"},
        {"sessions file and folder of another user",
         [&] {
             hand_over_to_other_user();
             if (::geteuid() == 0) {
                 ::chown(data_folder().c_str(), 0, 0);
                 ::chown(sessions_file().c_str(), 0, 0);
                 ::chmod(data_folder().c_str(), 0755);
                 ::chmod(sessions_file().c_str(), 0600);
             } else {
                 ::chmod(sessions_file().c_str(), 0);
                 ::chmod(data_folder().c_str(), 0555);
             }
         },
         ": changes cannot be saved to " + sessions_file().string() + ": it cannot be read and is kept as it is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::filesystem::exists(data_folder()))
            std::filesystem::permissions(data_folder(), std::filesystem::perms::owner_all);
        std::filesystem::remove_all(data_folder());
        ASSERT_EQ(run({"First", "key-of-first", "pass-of-first"}).errors, "");
        const std::string before = read_file(sessions_file());
        c.spoil();

        Outcome failing = run({"Second", "k2", "p2", "Third", "k3", "p3"}, {}, {}, RunAs::unprivileged);
        EXPECT_EQ(std::count(failing.errors.begin(), failing.errors.end(), '\n'), 1) << failing.errors;
        EXPECT_EQ(failing.errors.find("sessions file" + c.said), 0u) << failing.errors;
        EXPECT_EQ(failing.errors.find("create failed"), std::string::npos) << failing.errors;
        std::filesystem::permissions(data_folder(), std::filesystem::perms::owner_all);
        if (::geteuid() != 0) std::filesystem::permissions(sessions_file(), std::filesystem::perms::owner_read);
        EXPECT_EQ(read_file(sessions_file()), before);
        EXPECT_TRUE(files_starting(data_folder(), "sessions.json.").empty());
    }
}

TEST_F(StoreSecretsTest, AKeyFileThatCannotBeDecodedIsKeptAsideAndANewKeyMade) {
    ASSERT_EQ(run({"First", "key-of-first", "pass-of-first"}).errors, "");
    std::ofstream(key_file(), std::ios::binary | std::ios::trunc) << "not a key\n";

    Outcome replaced = run({"Second", "key-of-second", "pass-of-second"});
    EXPECT_EQ(replaced.report, "First\t<unreadable>\t<unreadable>\n");
    auto kept = files_starting(key_file().parent_path(), "secrets.key.");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(replaced.errors.find("protection key: the key file " + key_file().string() +
                                   " cannot be decoded; it is "
                                   "kept as " +
                                   kept[0].string() + " and a new key"),
              0u)
        << replaced.errors;
    EXPECT_EQ(read_file(kept[0]), "not a key\n");
    EXPECT_EQ(read_file(sessions_file()).find("of-second"), std::string::npos);

    Outcome after = run();
    EXPECT_EQ(after.report, "First\t<unreadable>\t<unreadable>\nSecond\tkey-of-second\tpass-of-second\n");
    EXPECT_EQ(files_starting(key_file().parent_path(), "secrets.key.").size(), 1u);
}

TEST_F(StoreSecretsTest, FileSystemsWithoutHardLinksGetAKeyAndKeepDamagedFiles) {
    struct Case {
        std::string name;
        std::vector<std::string> environment;
    };
    const std::vector<Case> cases = {
        {"no hard links", {"LD_PRELOAD=" NO_HARD_LINKS}},
        {"no hard links and no rename flags", {"LD_PRELOAD=" NO_HARD_LINKS, "ORVANTO_NO_RENAME_FLAGS=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(config_home());
        std::filesystem::remove_all(data_folder());
        std::filesystem::create_directories(data_folder());
        std::ofstream(sessions_file()) << "damaged";

        Outcome first = run({"First", "key-of-first", "pass-of-first"}, c.environment);
        EXPECT_EQ(first.report, "");
        EXPECT_TRUE(std::filesystem::exists(key_file()));
        auto damaged = files_starting(data_folder(), "sessions.json.damaged-");
        ASSERT_EQ(damaged.size(), 1u);
        EXPECT_EQ(first.errors.find("sessions file: " + sessions_file().string() +
                                    " cannot be read as a list of "
                                    "streams ("),
                  0u)
            << first.errors;
        EXPECT_TRUE(first.errors.ends_with("); it is kept as " + damaged[0].string() + " and the list starts empty\n"))
            << first.errors;
        EXPECT_EQ(read_file(damaged[0]), "damaged");
        EXPECT_EQ(read_file(sessions_file()).find("of-first"), std::string::npos);

        EXPECT_EQ(run({}, c.environment).report, "First\tkey-of-first\tpass-of-first\n");
    }
}

}  // namespace
}  // namespace orvanto::test
