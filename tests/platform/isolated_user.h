#pragma once

// Points every per-user location (home, XDG data and configuration folders, session bus) at a
// private temporary folder before any test runs, so that tests never read or write the real
// user's files or keyring and never wait for a secret store.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace orvanto::test {

class IsolatedUser {
public:
    IsolatedUser() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvanto-user-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_root = pattern;
        for (const char* folder : {"home", "data", "config", "runtime"})
            std::filesystem::create_directories(m_root / folder);
        ::chmod((m_root / "runtime").c_str(), S_IRWXU);
        ::setenv("HOME", (m_root / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", data_home().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (m_root / "runtime").c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (m_root / "no-bus").string()).c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }
    ~IsolatedUser() {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    IsolatedUser(const IsolatedUser&) = delete;
    IsolatedUser& operator=(const IsolatedUser&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path data_home() const { return m_root / "data"; }
    std::filesystem::path config_home() const { return m_root / "config"; }

private:
    std::filesystem::path m_root;
};

inline IsolatedUser& isolated_user() {
    static IsolatedUser user;
    return user;
}

// Set up during static initialisation, before the first test can reach a per-user facility.
inline const bool isolated_user_ready = (isolated_user(), true);

}  // namespace orvanto::test
