#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "streaming/records.h"

namespace orvanto::streaming {

// File form: the sessions file. Keys in declaration order, two-space pretty printing, secrets
// protected, an empty one as "". Readers reject repeated keys and take protected or plain
// secrets. Without a protection key, a secret read in clear is written back as read; any other
// is left out (LEFT_OUT_SECRET, read back as unreadable), never written in clear, and
// *secrets_left_out, when given, receives why.
Result<std::string> write_sessions_file(const std::vector<StreamSession>& sessions,
                                        std::string* secrets_left_out = nullptr);
Result<nlohmann::ordered_json> write_stream_session(const StreamSession& session,
                                                    std::string* secrets_left_out = nullptr);
// The whole file text: one array of sessions, white space around it only, no byte-order mark.
Result<std::vector<StreamSession>> parse_sessions_file(std::string_view text);
// One session record given as JSON text.
Result<StreamSession> parse_stream_session(std::string_view text);

// Value form answered to the page: sorted keys, `stats` included, secrets in clear.
Result<nlohmann::json> encode_stream_session(const StreamSession& session);
nlohmann::json encode_stream_status(const StreamStatus& status);

// Command arguments, from an already parsed value. Each accepts the object and the array shape.
Result<StreamConfig> read_stream_config(const nlohmann::json& value);
Result<ProxyConfig> read_proxy_config(const nlohmann::json& value);

// Plain argument values, with the same messages as the record readers
// ("invalid type: null, expected a string", "invalid value: integer `70000`, expected u16").
Result<std::string> read_string_value(const nlohmann::json& value);
Result<bool> read_bool_value(const nlohmann::json& value);
Result<std::uint16_t> read_u16_value(const nlohmann::json& value);
Result<std::uint32_t> read_u32_value(const nlohmann::json& value);
// What a message says was found: "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// The text a protected secret is stored as begins with this.
inline constexpr std::string_view PROTECTED_SECRET_PREFIX = "orvanto-protected:v1:";
// What stands in the file for a secret that could not be protected: the prefix alone.
inline constexpr std::string_view LEFT_OUT_SECRET = PROTECTED_SECRET_PREFIX;

}  // namespace orvanto::streaming
