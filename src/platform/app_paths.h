#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace orvanto::platform {

// The per-user application data folder for this bundle identifier ($XDG_DATA_HOME, else
// ~/.local/share, joined with the identifier), or nothing when no home can be found.
std::optional<std::filesystem::path> application_data_folder(std::string_view bundle_identifier);
// The per-user configuration folder for this bundle identifier ($XDG_CONFIG_HOME, else
// ~/.config, joined with the identifier), or nothing when no home can be found.
std::optional<std::filesystem::path> application_config_folder(std::string_view bundle_identifier);
// Folder holding the running executable.
std::optional<std::filesystem::path> executable_directory();

}  // namespace orvanto::platform
