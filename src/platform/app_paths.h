#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvanto::platform {

// The per-user application data folder for this bundle identifier ($XDG_DATA_HOME, else
// ~/.local/share, joined with the identifier), or nothing when no home can be found.
std::optional<std::filesystem::path> application_data_folder(std::string_view bundle_identifier);
// The per-user configuration folder for this bundle identifier ($XDG_CONFIG_HOME, else
// ~/.config, joined with the identifier), or nothing when no home can be found.
std::optional<std::filesystem::path> application_config_folder(std::string_view bundle_identifier);
// The user's home folder ($HOME when absolute, else the account's entry; the profile folder on
// Windows), or nothing when none can be found.
std::optional<std::filesystem::path> home_folder();
// Creates the folder with every missing ancestor. The folder itself, when it is made here, is
// open to this user alone, since what it holds is the user's (sessions, the instance socket, the
// web view's storage); a folder that exists already keeps its mode. False when it is not there after.
bool create_private_folder(const std::filesystem::path& folder);
// Folder holding the running executable.
std::optional<std::filesystem::path> executable_directory();

// Paths travel as UTF-8 text (JSON, command arguments, ffmpeg's arguments). Where the system's
// paths are UTF-16, narrow text would otherwise be read in the ANSI code page. Invalid UTF-8
// becomes U+FFFD there; POSIX paths keep their bytes as they are.
std::filesystem::path path_from_utf8(std::string_view text);
// The path as UTF-8 text; where paths are UTF-16, each unpaired surrogate becomes U+FFFD.
// POSIX paths are handed out byte for byte, valid UTF-8 or not.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace orvanto::platform
