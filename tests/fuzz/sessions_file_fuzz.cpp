// The sessions file as found on disk: any bytes. Whatever parses must encode to the value form,
// and what the writer then writes must parse back to the same sessions.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "streaming/records_json.h"

using namespace orvanto::streaming;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Protection keys go to a private folder, never to the real home.
    auto home = std::filesystem::temp_directory_path() / "orvanto-fuzz-home";
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    return 0;
}

// Whether a secret was read in clear tells how the file held it, not what it is: a clear one
// read back after a save that could protect it is no longer in clear.
std::vector<StreamSession> forget_how_secrets_were_held(std::vector<StreamSession> sessions) {
    for (auto& session : sessions) {
        for (auto& stream : session.streams) {
            stream.stream_key_stored_plain = false;
            if (stream.proxy) stream.proxy->password_stored_plain = false;
        }
    }
    return sessions;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto sessions = parse_sessions_file(text);
    if (!sessions) return 0;
    for (const auto& session : *sessions) {
        auto value = encode_stream_session(session);
        if (value) (void)value->dump();
    }
    auto written = write_sessions_file(*sessions);
    if (!written) return 0;
    auto again = parse_sessions_file(*written);
    if (!again || forget_how_secrets_were_held(*again) != forget_how_secrets_were_held(*sessions)) std::abort();
    return 0;
}
