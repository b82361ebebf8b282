#pragma once
// What the sessions-file form, the value form and the command-argument readers share: the field
// readers and their messages, the record readers, protected secrets, and the writers' pieces.
// Private to the records_json_*.cpp files; records_json.h is the public face.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "streaming/records.h"
#include "streaming/records_json.h"

namespace orvanto::streaming::records_json_detail {

using nlohmann::json;
using nlohmann::ordered_json;

struct ReadFailure {
    std::string message;
};

struct WriteFailure {
    std::string message;
};

// The sessions file must reject repeated keys; command arguments arrive already parsed.
enum class Source { File, Argument };

[[noreturn]] void fail(std::string message);

// --- what was found -------------------------------------------------------------------------

std::string format_found_float(double value);
std::string quote_found_text(std::string_view text);

template <class J>
std::string describe(const J& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return value.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
        return "integer `" + std::to_string(value.template get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.template get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
        return "floating point `" + format_found_float(value.template get<double>()) + "`";
    case nlohmann::json::value_t::string:
        return "string " + quote_found_text(value.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "unknown value";
    }
}

template <class J>
[[noreturn]] void invalid_type(const J& value, std::string_view expected) {
    fail("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

[[noreturn]] void missing_field(std::string_view key);
[[noreturn]] void invalid_length(std::size_t length, std::string_view expected);
void mark_seen(bool& seen, const std::string& key);

// --- plain values ---------------------------------------------------------------------------

template <class J>
std::string read_string(const J& value) {
    if (!value.is_string()) invalid_type(value, "a string");
    return value.template get<std::string>();
}

template <class J>
bool read_bool(const J& value) {
    if (!value.is_boolean()) invalid_type(value, "a boolean");
    return value.template get<bool>();
}

template <class J>
std::uint64_t read_unsigned(const J& value, std::uint64_t max, std::string_view expected) {
    if (value.is_number_unsigned()) {
        auto number = value.template get<std::uint64_t>();
        if (number > max)
            fail("invalid value: integer `" + std::to_string(number) + "`, expected " + std::string(expected));
        return number;
    }
    if (value.is_number_integer()) {
        auto number = value.template get<std::int64_t>();
        if (number < 0 || static_cast<std::uint64_t>(number) > max)
            fail("invalid value: integer `" + std::to_string(number) + "`, expected " + std::string(expected));
        return static_cast<std::uint64_t>(number);
    }
    invalid_type(value, expected);
}

template <class J>
std::uint16_t read_u16(const J& value) {
    return static_cast<std::uint16_t>(read_unsigned(value, 0xffff, "u16"));
}

template <class J>
std::uint32_t read_u32(const J& value) {
    return static_cast<std::uint32_t>(read_unsigned(value, 0xffffffffu, "u32"));
}

template <class J>
std::optional<std::string> read_optional_string(const J& value) {
    if (value.is_null()) return std::nullopt;
    return read_string(value);
}

// --- protected secrets ----------------------------------------------------------------------

struct StoredSecret {
    std::string plain;
    std::optional<std::string> unreadable;
    bool stored_plain = false;
};

StoredSecret open_stored_secret(std::string stored);

// Why the secrets of one write could not be protected, when they could not.
struct Protection {
    std::optional<std::string> failure;
};

// Without a protection key a new secret is left out, never written in clear: what stands in its
// place is the bare prefix (LEFT_OUT_SECRET), which the next run reads as unreadable and refuses
// to start with instead of pushing an empty key. A secret the file already held in clear goes
// back as it was read; nothing is exposed that the file did not hold.
std::string protect_for_file(const std::string& plain, bool stored_plain, Protection& protection);

// --- record readers -------------------------------------------------------------------------
// Defined for json (command arguments) and ordered_json (the sessions file, repeated keys kept).

template <class J>
ProxyConfig parse_proxy_config(const J& value, Source source);
template <class J>
StreamConfig parse_stream_config(const J& value, Source source);
template <class J>
StreamSession parse_session(const J& value, Source source);

template <class T, class F>
Result<T> catch_read(F&& read) {
    try {
        return read();
    } catch (const ReadFailure& failure) {
        return make_error(failure.message);
    }
}

// --- writers --------------------------------------------------------------------------------

std::string path_text(const std::filesystem::path& path);

template <class J>
J status_value(const StreamStatus& status) {
    switch (status.kind) {
    case StreamStatus::Kind::Idle: return "Idle";
    case StreamStatus::Kind::Starting: return "Starting";
    case StreamStatus::Kind::Streaming: return "Streaming";
    case StreamStatus::Kind::Stopping: return "Stopping";
    case StreamStatus::Kind::Error: {
        J object = J::object();
        object["Error"] = status.message;
        return object;
    }
    }
    return nullptr;
}

template <class J, class T>
J optional_value(const std::optional<T>& value) {
    if (!value) return nullptr;
    return J(*value);
}

template <class T, class F>
Result<T> catch_write(F&& write) {
    try {
        return write();
    } catch (const WriteFailure& failure) {
        return make_error(failure.message);
    } catch (const nlohmann::json::exception& error) {
        return make_error(error.what());
    }
}

}  // namespace orvanto::streaming::records_json_detail
