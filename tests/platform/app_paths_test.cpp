#include "platform/app_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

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

TEST(AppPaths, ExecutableDirectoryHoldsThisTest) {
    auto folder = executable_directory();
    ASSERT_TRUE(folder);
    EXPECT_TRUE(std::filesystem::exists(*folder / "app_paths_test"));
}

}  // namespace
}  // namespace orvanto::platform
