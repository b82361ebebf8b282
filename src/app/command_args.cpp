/*
 * Turns a command's JSON arguments into typed values, with each failure already worded as the
 * rejection the page receives. Each typed reader finds its key and treats absence as missing, or
 * for optional readers as an empty value. It then hands the value to the streaming readers, whose
 * error text becomes the reason.
 */
#include "app/command_args.h"

#include "streaming/records_json.h"

namespace orvanto::app {

using nlohmann::json;

// Example: command "get_logs", key "sessionId" and reason "bad" give "invalid args `sessionId` for
// command `get_logs`: bad".
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += reason;
    return text;
}

ArgReader::ArgReader(std::string_view command, const json& args) : m_command(command), m_args(args) {}

const json* ArgReader::find(std::string_view key) const {
    // Arguments that are not an object make every key absent: required keys report missing and
    // optional ones read as empty.
    if (!m_args.is_object()) return nullptr;
    auto found = m_args.find(key);
    return found == m_args.end() ? nullptr : &*found;
}

Error ArgReader::missing(std::string_view key) const {
    // The reason repeats the command and the key; for rename_session without name it ends ":
    // command rename_session missing required key name".
    return make_error(
        invalid_args_text(m_command, key, "command " + m_command + " missing required key " + std::string(key)));
}

Error ArgReader::invalid(std::string_view key, std::string_view reason) const {
    return make_error(invalid_args_text(m_command, key, reason));
}

Result<std::string> ArgReader::text(std::string_view key) const {
    const json* value = find(key);
    if (!value) return missing(key);
    auto read = streaming::read_string_value(*value);
    if (!read) return invalid(key, read.error());
    return std::move(read).value();
}

Result<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
    const json* value = find(key);
    // Null counts as absent, so {"name": null} reads as no name rather than as a type error.
    if (!value || value->is_null()) return std::optional<std::string>{};
    auto read = streaming::read_string_value(*value);
    if (!read) return invalid(key, read.error());
    return std::optional<std::string>(std::move(read).value());
}

Result<bool> ArgReader::boolean(std::string_view key) const {
    const json* value = find(key);
    if (!value) return missing(key);
    auto read = streaming::read_bool_value(*value);
    if (!read) return invalid(key, read.error());
    return read.value();
}

Result<std::optional<std::uint16_t>> ArgReader::optional_u16(std::string_view key) const {
    const json* value = find(key);
    if (!value || value->is_null()) return std::optional<std::uint16_t>{};
    auto read = streaming::read_u16_value(*value);
    if (!read) return invalid(key, read.error());
    return std::optional<std::uint16_t>(read.value());
}

Result<const json*> ArgReader::array(std::string_view key) const {
    const json* value = find(key);
    if (!value) return missing(key);
    if (!value->is_array())
        return invalid(key, "invalid type: " + streaming::describe_json_value(*value) + ", expected a sequence");
    // Returns a pointer into m_args, which is itself a reference, so the caller's arguments must
    // outlive both the reader and this pointer.
    return value;
}

Result<streaming::ProxyConfig> ArgReader::proxy(std::string_view key) const {
    const json* value = find(key);
    if (!value) return missing(key);
    auto read = streaming::read_proxy_config(*value);
    if (!read) return invalid(key, read.error());
    return std::move(read).value();
}

}  // namespace orvanto::app
