// Stream keys and proxy passwords across runs of the application when its protection key is
// missing, damaged or cannot be created. The key is looked up once per process, so every run is
// a process of its own (secrets_driver) with the per-user folders this test gives it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "support/peer.h"

#if !defined(SECRETS_DRIVER) || !defined(NO_HARD_LINKS)
#error "SECRETS_DRIVER and NO_HARD_LINKS must name the driver and the preloaded library"
#endif

namespace orvanto::test {
namespace {

struct Outcome {
    std::string report;  // one line per loaded destination: name, stream key, password
    std::string errors;  // what the run wrote to standard error
};

class StoreSecretsTest : public ::testing::Test {
protected:
    std::filesystem::path data_folder() const { return m_root.path() / "data" / "app"; }
    std::filesystem::path sessions_file() const { return data_folder() / "sessions.json"; }
    std::filesystem::path config_home() const { return m_root.path() / "config"; }
    std::filesystem::path key_file() const { return config_home() / "com.kelmira.zentrova" / "secrets.key"; }
    const std::filesystem::path& root() const { return m_root.path(); }

    // One run of the application; `session` is {name, stream key, proxy password} to create.
    Outcome run(std::vector<std::string> session = {}, std::vector<std::string> environment = {},
            std::filesystem::path config = {}) {
        if (config.empty()) config = config_home();
        std::filesystem::create_directories(data_folder());
        auto report = root() / "report.txt";
        auto errors = root() / "errors.txt";
        std::filesystem::remove(report);
        std::filesystem::remove(errors);
        std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                         "HOME=" + (root() / "home").string(),
                                         "XDG_DATA_HOME=" + (root() / "data").string(),
                                         "XDG_CONFIG_HOME=" + config.string(),
                                         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root() / "no-bus").string()};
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
        result.errors = read_file(errors);
        return result;
    }

    // The stored text of every secret in the sessions file, in file order.
    std::vector<std::string> stored_secrets() const {
        static const std::regex secret("\"(stream_key|password)\": (\"[^\"]*\"|null)");
        std::string text = read_file(sessions_file());
        std::vector<std::string> found;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), secret); it != std::sregex_iterator(); ++it)
            found.push_back((*it)[2]);
        return found;
    }

    std::vector<std::filesystem::path> files_starting(const std::filesystem::path& folder, const std::string& prefix) const {
        std::vector<std::filesystem::path> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
        return found;
    }

private:
    TempDir m_root{"orvanto-store-secrets"};
};

TEST_F(StoreSecretsTest, WithoutAnyKeyTheFileIsStillSavedAndNoNewSecretInClear) {
    struct Case {
        std::string name;
        std::function<std::filesystem::path()> take_key_away;  // gives the configuration folder to use
        std::function<void()> give_key_back;
        std::string said;  // in the line on standard error
    };
    const auto blocked_config = root() / "blocker" / "config";
    const auto saved_key = root() / "saved.key";
    const std::vector<Case> cases = {
        // The key's folder cannot be made: its parent is a regular file.
        {"unwritable configuration folder",
         [&] {
             std::ofstream(root() / "blocker") << "a file, not a folder";
             return blocked_config;
         },
         [&] { std::filesystem::remove(root() / "blocker"); },
         blocked_config.string()},
        // It is there but cannot be read: left as it is, for a repair to give it back.
        {"key file that cannot be read",
         [&] {
             std::filesystem::rename(key_file(), saved_key);
             std::filesystem::create_directory(key_file());
             return config_home();
         },
         [&] {
             std::filesystem::remove(key_file());
             std::filesystem::rename(saved_key, key_file());
         },
         key_file().string() + " cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data_folder());
        std::filesystem::remove_all(config_home());
        ASSERT_EQ(run({"First", "key-of-first", "pass-of-first"}).errors, "");
        const auto first_stored = stored_secrets();
        ASSERT_EQ(first_stored.size(), 2u);

        Outcome keyless = run({"Second", "key-of-second", "pass-of-second"}, {}, c.take_key_away());
        EXPECT_EQ(keyless.report, "First\t<unreadable>\t<unreadable>\n");
        // One line, naming where the key was looked for, and no secret.
        EXPECT_EQ(std::count(keyless.errors.begin(), keyless.errors.end(), '\n'), 1) << keyless.errors;
        EXPECT_NE(keyless.errors.find(c.said), std::string::npos) << keyless.errors;
        EXPECT_EQ(keyless.errors.find("of-second"), std::string::npos) << keyless.errors;

        std::string text = read_file(sessions_file());
        EXPECT_NE(text.find("\"Second\""), std::string::npos) << text;
        EXPECT_EQ(text.find("of-second"), std::string::npos) << text;
        auto stored = stored_secrets();
        ASSERT_EQ(stored.size(), 4u);
        // The earlier secrets are written back exactly as they were stored.
        EXPECT_TRUE((stored[0] == first_stored[0] && stored[1] == first_stored[1]) ||
                    (stored[2] == first_stored[0] && stored[3] == first_stored[1]))
            << text;

        // With the key back, the first session's secrets read again; the second's were never saved.
        c.give_key_back();
        Outcome after = run();
        EXPECT_EQ(after.report, "First\tkey-of-first\tpass-of-first\nSecond\t<unreadable>\t<unreadable>\n");
        EXPECT_EQ(after.errors, "");
    }
}

TEST_F(StoreSecretsTest, AKeyFileThatCannotBeDecodedIsKeptAsideAndANewKeyMade) {
    ASSERT_EQ(run({"First", "key-of-first", "pass-of-first"}).errors, "");
    std::ofstream(key_file(), std::ios::binary | std::ios::trunc) << "not a key\n";

    Outcome replaced = run({"Second", "key-of-second", "pass-of-second"});
    EXPECT_EQ(replaced.report, "First\t<unreadable>\t<unreadable>\n");
    EXPECT_EQ(replaced.errors, "");
    auto kept = files_starting(key_file().parent_path(), "secrets.key.");
    ASSERT_EQ(kept.size(), 1u);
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
        EXPECT_EQ(first.errors, "");
        EXPECT_TRUE(std::filesystem::exists(key_file()));
        auto damaged = files_starting(data_folder(), "sessions.json.damaged-");
        ASSERT_EQ(damaged.size(), 1u);
        EXPECT_EQ(read_file(damaged[0]), "damaged");
        EXPECT_EQ(read_file(sessions_file()).find("of-first"), std::string::npos);

        EXPECT_EQ(run({}, c.environment).report, "First\tkey-of-first\tpass-of-first\n");
    }
}

}  // namespace
}  // namespace orvanto::test
