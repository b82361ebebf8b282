#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "streaming/records.h"

namespace orvanto::app {

// "invalid args `key` for command `command`: reason"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

// Reads the arguments of one command by exact key. A required key must be present with a value
// of its type; an optional key may be absent or null. Every failure is the full rejection text.
class ArgReader {
public:
    ArgReader(std::string_view command, const nlohmann::json& args);

    Result<std::string> text(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<std::uint16_t>> optional_u16(std::string_view key) const;
    // The array where it stands in the arguments, which must outlive its use; its elements are
    // read by the command. NB: never copied, since a copy recurses once per level of nesting.
    Result<const nlohmann::json*> array(std::string_view key) const;
    Result<streaming::ProxyConfig> proxy(std::string_view key) const;

private:
    const nlohmann::json* find(std::string_view key) const;
    Error missing(std::string_view key) const;
    Error invalid(std::string_view key, std::string_view reason) const;

    std::string m_command;
    const nlohmann::json& m_args;
};

}  // namespace orvanto::app
