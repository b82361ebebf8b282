#include "platform/app_paths.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "support/other_user.h"

namespace orvanto::platform {
namespace {

class Environment {
public:
    void set(const char* name, std::optional<std::string> value) {
        if (!m_saved.contains(name)) {
            const char* old = std::getenv(name);
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~Environment() {
        for (auto& [name, value] : m_saved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

TEST(AppPaths, FollowTheBaseDirectoryRules) {
    struct Case {
        std::optional<std::string> home, data_home, config_home;
        std::optional<std::string> data, config;
    };
    const std::vector<Case> cases = {
        {"/home/u", "/xdg/data", "/xdg/config", "/xdg/data/com.kelmira.zentrova", "/xdg/config/com.kelmira.zentrova"},
        {"/home/u", std::nullopt, std::nullopt, "/home/u/.local/share/com.kelmira.zentrova",
         "/home/u/.config/com.kelmira.zentrova"},
        // Relative values do not count, and an empty one is as good as none.
        {"/home/u", "rel/data", "", "/home/u/.local/share/com.kelmira.zentrova",
         "/home/u/.config/com.kelmira.zentrova"},
    };
    for (const auto& c : cases) {
        Environment environment;
        environment.set("HOME", c.home);
        environment.set("XDG_DATA_HOME", c.data_home);
        environment.set("XDG_CONFIG_HOME", c.config_home);
        EXPECT_EQ(application_data_folder("com.kelmira.zentrova"), c.data);
        EXPECT_EQ(application_config_folder("com.kelmira.zentrova"), c.config);
    }
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// The data folder holds the sessions file, the instance socket and the web view's storage: made
// open to all, another account could list them.
TEST(AppPaths, APrivateFolderIsTheUsersAloneWhenMadeAndKeepsAnExistingMode) {
    char pattern[] = "/tmp/orvanto-private-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    ::chmod(root.c_str(), 0755);
    const auto made = root / "share" / "com.kelmira.zentrova";
    ASSERT_TRUE(create_private_folder(made));
    EXPECT_EQ(mode_of(made), 0700u);
    EXPECT_EQ(mode_of(made.parent_path()) & 0700, 0700u) << "an ancestor is made as usual";
    EXPECT_TRUE(create_private_folder(made)) << "an existing folder is no failure";

    const auto existing = root / "existing";
    std::filesystem::create_directory(existing);
    ::chmod(existing.c_str(), 0750);
    ASSERT_TRUE(create_private_folder(existing));
    EXPECT_EQ(mode_of(existing), 0750u);
    std::ofstream(root / "file") << "x";
    EXPECT_FALSE(create_private_folder(root / "file")) << "a file stands where the folder should";

    if (test::can_act_as_other_user()) {
        ::chmod(made.parent_path().c_str(), 0755);
        EXPECT_EQ(test::as_other_user([&]() -> std::string {
                      DIR* listing = ::opendir(made.c_str());
                      if (listing == nullptr) return "";
                      ::closedir(listing);
                      return "another account lists the folder";
                  }),
                  "");
    }
    std::filesystem::remove_all(root);
}

TEST(AppPaths, ExecutableDirectoryHoldsThisTest) {
    auto folder = executable_directory();
    ASSERT_TRUE(folder);
    EXPECT_TRUE(std::filesystem::exists(*folder / "app_paths_test"));
}

}  // namespace
}  // namespace orvanto::platform
