#include "streaming/preferences.h"

#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/app_paths.h"
#include "platform/atomic_file.h"

namespace orvanto::streaming {
namespace {

constexpr const char* AUTO_START_KEY = "auto_start_streams";

// A change reads the file, changes one key and writes it: two at once must not lose one.
std::mutex g_change_mutex;

}  // namespace

std::optional<std::filesystem::path> preferences_file(AppState& state) {
    std::optional<std::filesystem::path> sessions = *state.sessions_file->lock();
    if (!sessions) return std::nullopt;
    return sessions->parent_path() / std::string(PREFERENCES_FILE_NAME);
}

Preferences read_preferences(const std::filesystem::path& file) {
    Preferences preferences;
    auto text = platform::read_whole_file(file);
    if (!text) return preferences;
    auto value = nlohmann::json::parse(text.value(), nullptr, false);
    if (!value.is_object()) return preferences;
    if (auto found = value.find(AUTO_START_KEY); found != value.end() && found->is_boolean())
        preferences.auto_start_streams = found->get<bool>();
    return preferences;
}

Result<void> write_preferences(const std::filesystem::path& file, const Preferences& preferences) {
    nlohmann::ordered_json value;
    value[AUTO_START_KEY] = preferences.auto_start_streams;
    platform::create_private_folder(file.parent_path());
    return platform::replace_file_atomically(file, value.dump(2));
}

Preferences load_preferences(AppState& state) {
    auto file = preferences_file(state);
    return file ? read_preferences(*file) : Preferences{};
}

Result<void> set_auto_start_streams(AppState& state, bool on) {
    auto file = preferences_file(state);
    if (!file) return make_error("This run of Orvanto keeps no files, so the setting cannot be kept");
    std::lock_guard guard(g_change_mutex);
    Preferences preferences = read_preferences(*file);
    preferences.auto_start_streams = on;
    auto written = write_preferences(*file, preferences);
    if (!written) return make_error("Cannot save the setting to " + file->string() + ": " + written.error());
    return success();
}

}  // namespace orvanto::streaming
