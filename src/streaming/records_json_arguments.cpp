// Command arguments: records and plain values from an already parsed argument object.
#include "streaming/records_json_fields.h"

namespace orvanto::streaming {

namespace {

using namespace records_json_detail;

// Runs one reader on the value and turns a ReadFailure thrown anywhere inside it into an error
// Result holding its message; other exceptions are not caught here.
template <class T, class F>
Result<T> read_argument(const nlohmann::json& value, F&& read) {
    return catch_read<T>([&] { return read(value); });
}

}  // namespace

Result<StreamConfig> read_stream_config(const nlohmann::json& value) {
    // Source::Argument marks the value as already parsed, unlike the sessions file, whose reader
    // must reject repeated keys.
    return read_argument<StreamConfig>(value, [](const json& v) { return parse_stream_config(v, Source::Argument); });
}

Result<ProxyConfig> read_proxy_config(const nlohmann::json& value) {
    return read_argument<ProxyConfig>(value, [](const json& v) { return parse_proxy_config(v, Source::Argument); });
}

Result<std::string> read_string_value(const nlohmann::json& value) {
    return read_argument<std::string>(value, [](const json& v) { return read_string(v); });
}
Result<bool> read_bool_value(const nlohmann::json& value) {
    return read_argument<bool>(value, [](const json& v) { return read_bool(v); });
}
Result<std::uint16_t> read_u16_value(const nlohmann::json& value) {
    // Negative numbers fail as well, as in "invalid value: integer `-1`, expected u16"; a float or
    // string fails with an invalid type message instead.
    return read_argument<std::uint16_t>(value, [](const json& v) { return read_u16(v); });
}
Result<std::uint32_t> read_u32_value(const nlohmann::json& value) {
    return read_argument<std::uint32_t>(value, [](const json& v) { return read_u32(v); });
}

std::string describe_json_value(const nlohmann::json& value) { return describe(value); }

}  // namespace orvanto::streaming
