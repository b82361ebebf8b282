#include "streaming/records_json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "common/base64.h"
#include "common/utf8.h"
#include "platform/app_paths.h"
#include "platform/data_protection.h"

namespace orvanto::streaming {

namespace {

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

[[noreturn]] void fail(std::string message) { throw ReadFailure{std::move(message)}; }

// --- what was found -------------------------------------------------------------------------

// The shortest digits that read back as the number, written out without an exponent: 1e23
// shows as "100000000000000000000000.0", not as the exact binary value 99999999999999991611392.
std::string format_found_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::array<char, 64> buffer{};
    auto [end, error] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    if (error != std::errc()) return "?";
    std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    std::string out;
    if (text.starts_with('-')) {
        out += '-';
        text.remove_prefix(1);
    }
    std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }
    std::string_view exponent_text = text.substr(e + 1);
    bool negative_exponent = exponent_text.starts_with('-');
    if (exponent_text.starts_with('-') || exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
    long exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    // The decimal point stands after this many of the digits.
    long point = (negative_exponent ? -exponent : exponent) + 1;
    long count = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= count) {
        out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string quote_found_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    char code[16];
                    std::snprintf(code, sizeof code, "\\u{%x}", byte);
                    out += code;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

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

[[noreturn]] void missing_field(std::string_view key) { fail("missing field `" + std::string(key) + "`"); }

[[noreturn]] void invalid_length(std::size_t length, std::string_view expected) {
    fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

void mark_seen(bool& seen, const std::string& key) {
    if (seen) fail("duplicate field `" + key + "`");
    seen = true;
}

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
        if (number > max) fail("invalid value: integer `" + std::to_string(number) + "`, expected " + std::string(expected));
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

StoredSecret open_stored_secret(std::string stored) {
    std::string_view text = stored;
    if (!text.starts_with(PROTECTED_SECRET_PREFIX)) {
        bool in_clear = !stored.empty();
        return {std::move(stored), std::nullopt, in_clear};
    }
    auto bytes = decode_base64(text.substr(PROTECTED_SECRET_PREFIX.size()));
    if (bytes) {
        auto plain = platform::unprotect_secret(*bytes);
        if (plain) return {std::move(plain.value()), std::nullopt, false};
    }
    return {std::string(), std::move(stored), false};
}

// Why the secrets of one write could not be protected, when they could not.
struct Protection {
    std::optional<std::string> failure;
};

// Without a protection key a new secret is left out, never written in clear: what stands in its
// place is the bare prefix (LEFT_OUT_SECRET), which the next run reads as unreadable and refuses
// to start with instead of pushing an empty key. A secret the file already held in clear goes
// back as it was read; nothing is exposed that the file did not hold.
std::string protect_for_file(const std::string& plain, bool stored_plain, Protection& protection) {
    if (plain.empty()) return std::string();
    auto sealed = platform::protect_secret(plain);
    if (!sealed) {
        if (stored_plain) return plain;
        if (!protection.failure) protection.failure = sealed.error();
        return std::string(LEFT_OUT_SECRET);
    }
    return std::string(PROTECTED_SECRET_PREFIX) + encode_base64(sealed.value());
}

// --- record readers -------------------------------------------------------------------------

template <class J>
class ArrayFields {
public:
    ArrayFields(const J& array, std::string_view expected) : m_array(array), m_expected(expected) {}
    const J* optional(std::size_t index) const { return index < m_array.size() ? &m_array[index] : nullptr; }
    const J& required(std::size_t index) const {
        if (index >= m_array.size()) invalid_length(index, m_expected);
        return m_array[index];
    }
    void finish(std::size_t field_count) const {
        if (m_array.size() > field_count) invalid_length(m_array.size(), "fewer elements in array");
    }

private:
    const J& m_array;
    std::string_view m_expected;
};

template <class J>
ProxyConfig parse_proxy_config(const J& value, Source source) {
    ProxyConfig proxy;
    std::optional<std::string> password;
    if (value.is_object()) {
        bool kind = false, host = false, port = false, username = false, password_seen = false;
        for (const auto& item : value.items()) {
            const std::string& key = item.key();
            const J& field = item.value();
            if (key == "kind") {
                mark_seen(kind, key);
                proxy.kind = read_string(field);
            } else if (key == "host") {
                mark_seen(host, key);
                proxy.host = read_string(field);
            } else if (key == "port") {
                mark_seen(port, key);
                proxy.port = read_u16(field);
            } else if (key == "username") {
                mark_seen(username, key);
                proxy.username = read_optional_string(field);
            } else if (key == "password") {
                mark_seen(password_seen, key);
                password = read_optional_string(field);
            }
        }
        if (!host) missing_field("host");
        if (!port) missing_field("port");
    } else if (value.is_array()) {
        ArrayFields<J> fields(value, "struct ProxyConfig with 5 elements");
        if (auto* kind = fields.optional(0)) proxy.kind = read_string(*kind);
        proxy.host = read_string(fields.required(1));
        proxy.port = read_u16(fields.required(2));
        if (auto* username = fields.optional(3)) proxy.username = read_optional_string(*username);
        if (auto* stored = fields.optional(4)) password = read_optional_string(*stored);
        fields.finish(5);
    } else {
        invalid_type(value, "struct ProxyConfig");
    }
    if (password && source == Source::File) {
        auto secret = open_stored_secret(std::move(*password));
        if (secret.unreadable) {
            proxy.unreadable_password = std::move(secret.unreadable);
        } else {
            proxy.password = std::move(secret.plain);
            proxy.password_stored_plain = secret.stored_plain;
        }
    } else {
        proxy.password = std::move(password);
    }
    return proxy;
}

template <class J>
std::optional<ProxyConfig> parse_optional_proxy(const J& value, Source source) {
    if (value.is_null()) return std::nullopt;
    return parse_proxy_config(value, source);
}

template <class J>
StreamConfig parse_stream_config(const J& value, Source source) {
    StreamConfig stream;
    if (value.is_object()) {
        bool id = false, platform = false, stream_key = false, rtmp_url = false, bitrate = false, orientation = false,
             proxy = false;
        for (const auto& item : value.items()) {
            const std::string& key = item.key();
            const J& field = item.value();
            if (key == "id") {
                mark_seen(id, key);
                stream.id = read_string(field);
            } else if (key == "platform") {
                mark_seen(platform, key);
                stream.platform = read_string(field);
            } else if (key == "stream_key") {
                mark_seen(stream_key, key);
                stream.stream_key = read_string(field);
            } else if (key == "rtmp_url") {
                mark_seen(rtmp_url, key);
                stream.rtmp_url = read_string(field);
            } else if (key == "bitrate") {
                mark_seen(bitrate, key);
                if (!field.is_null()) stream.bitrate = read_u32(field);
            } else if (key == "orientation") {
                mark_seen(orientation, key);
                stream.orientation = read_optional_string(field);
            } else if (key == "proxy") {
                mark_seen(proxy, key);
                stream.proxy = parse_optional_proxy(field, source);
            }
        }
        if (!id) missing_field("id");
        if (!platform) missing_field("platform");
        if (!stream_key) missing_field("stream_key");
        if (!rtmp_url) missing_field("rtmp_url");
    } else if (value.is_array()) {
        ArrayFields<J> fields(value, "struct StreamConfig with 7 elements");
        stream.id = read_string(fields.required(0));
        stream.platform = read_string(fields.required(1));
        stream.stream_key = read_string(fields.required(2));
        stream.rtmp_url = read_string(fields.required(3));
        if (auto* bitrate = fields.optional(4); bitrate && !bitrate->is_null()) stream.bitrate = read_u32(*bitrate);
        if (auto* orientation = fields.optional(5)) stream.orientation = read_optional_string(*orientation);
        if (auto* proxy = fields.optional(6)) stream.proxy = parse_optional_proxy(*proxy, source);
        fields.finish(7);
    } else {
        invalid_type(value, "struct StreamConfig");
    }
    if (source == Source::File) {
        auto secret = open_stored_secret(std::move(stream.stream_key));
        stream.stream_key = std::move(secret.plain);
        stream.unreadable_stream_key = std::move(secret.unreadable);
        stream.stream_key_stored_plain = secret.stored_plain;
    }
    return stream;
}

template <class J>
VideoSource parse_video_source(const J& value) {
    VideoSource source;
    if (value.is_object()) {
        bool path = false, is_folder = false, loop_enabled = false;
        for (const auto& item : value.items()) {
            const std::string& key = item.key();
            const J& field = item.value();
            if (key == "path") {
                mark_seen(path, key);
                source.path = platform::path_from_utf8(read_string(field));
            } else if (key == "is_folder") {
                mark_seen(is_folder, key);
                source.is_folder = read_bool(field);
            } else if (key == "loop_enabled") {
                mark_seen(loop_enabled, key);
                source.loop_enabled = read_bool(field);
            }
        }
        if (!path) missing_field("path");
        if (!is_folder) missing_field("is_folder");
        if (!loop_enabled) missing_field("loop_enabled");
    } else if (value.is_array()) {
        ArrayFields<J> fields(value, "struct VideoSource with 3 elements");
        source.path = platform::path_from_utf8(read_string(fields.required(0)));
        source.is_folder = read_bool(fields.required(1));
        source.loop_enabled = read_bool(fields.required(2));
        fields.finish(3);
    } else {
        invalid_type(value, "struct VideoSource");
    }
    return source;
}

constexpr std::string_view STATUS_NAMES = "one of `Idle`, `Starting`, `Streaming`, `Stopping`, `Error`";

std::optional<StreamStatus> plain_status(std::string_view name) {
    if (name == "Idle") return StreamStatus::idle();
    if (name == "Starting") return StreamStatus::starting();
    if (name == "Streaming") return StreamStatus::streaming();
    if (name == "Stopping") return StreamStatus::stopping();
    return std::nullopt;
}

template <class J>
StreamStatus parse_stream_status(const J& value) {
    if (value.is_string()) {
        const auto& name = value.template get_ref<const std::string&>();
        if (auto status = plain_status(name)) return *status;
        if (name == "Error") fail("invalid type: unit variant, expected newtype variant");
        fail("unknown variant `" + name + "`, expected " + std::string(STATUS_NAMES));
    }
    if (value.is_object()) {
        if (value.size() != 1) fail("invalid type: map, expected map with a single key");
        const auto item = value.items().begin();
        const std::string& name = item.key();
        const J& content = item.value();
        if (name == "Error") {
            if (!content.is_string()) invalid_type(content, "a string");
            return StreamStatus::error(content.template get<std::string>());
        }
        if (auto status = plain_status(name)) {
            if (!content.is_null()) invalid_type(content, "unit variant");
            return *status;
        }
        fail("unknown variant `" + name + "`, expected " + std::string(STATUS_NAMES));
    }
    invalid_type(value, "enum StreamStatus");
}

template <class J>
std::vector<StreamConfig> parse_stream_configs(const J& value, Source source) {
    if (!value.is_array()) invalid_type(value, "a sequence");
    std::vector<StreamConfig> streams;
    streams.reserve(value.size());
    for (const auto& element : value) streams.push_back(parse_stream_config(element, source));
    return streams;
}

template <class J>
StreamSession parse_session(const J& value, Source source) {
    StreamSession session;
    session.encoder = default_encoder();
    if (value.is_object()) {
        bool id = false, name = false, video_source = false, streams = false, status = false, auto_reconnect = false,
             encoder = false;
        for (const auto& item : value.items()) {
            const std::string& key = item.key();
            const J& field = item.value();
            if (key == "id") {
                mark_seen(id, key);
                session.id = read_string(field);
            } else if (key == "name") {
                mark_seen(name, key);
                session.name = read_string(field);
            } else if (key == "video_source") {
                mark_seen(video_source, key);
                session.video_source = parse_video_source(field);
            } else if (key == "streams") {
                mark_seen(streams, key);
                session.streams = parse_stream_configs(field, source);
            } else if (key == "status") {
                mark_seen(status, key);
                session.status = parse_stream_status(field);
            } else if (key == "auto_reconnect") {
                mark_seen(auto_reconnect, key);
                session.auto_reconnect = read_bool(field);
            } else if (key == "encoder") {
                mark_seen(encoder, key);
                session.encoder = read_string(field);
            }
        }
        if (!id) missing_field("id");
        if (!video_source) missing_field("video_source");
        if (!streams) missing_field("streams");
        if (!status) missing_field("status");
    } else if (value.is_array()) {
        ArrayFields<J> fields(value, "struct StreamSession with 7 elements");
        session.id = read_string(fields.required(0));
        if (auto* name = fields.optional(1)) session.name = read_string(*name);
        session.video_source = parse_video_source(fields.required(2));
        session.streams = parse_stream_configs(fields.required(3), source);
        session.status = parse_stream_status(fields.required(4));
        if (auto* auto_reconnect = fields.optional(5)) session.auto_reconnect = read_bool(*auto_reconnect);
        if (auto* encoder = fields.optional(6)) session.encoder = read_string(*encoder);
        fields.finish(7);
    } else {
        invalid_type(value, "struct StreamSession");
    }
    return session;
}

// Builds the parsed tree of the sessions file keeping every member of an object, repeated
// keys included, so that the record readers can reject a field given twice. nlohmann's own
// builders keep only one of them.
class FileTreeBuilder : public nlohmann::json_sax<ordered_json> {
public:
    bool null() override { return add(ordered_json(nullptr)) != nullptr; }
    bool boolean(bool value) override { return add(ordered_json(value)) != nullptr; }
    bool number_integer(number_integer_t value) override { return add(ordered_json(value)) != nullptr; }
    bool number_unsigned(number_unsigned_t value) override { return add(ordered_json(value)) != nullptr; }
    bool number_float(number_float_t value, const string_t&) override { return add(ordered_json(value)) != nullptr; }
    bool string(string_t& value) override { return add(ordered_json(std::move(value))) != nullptr; }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(ordered_json::object()); }
    bool key(string_t& value) override {
        m_key = std::move(value);
        return true;
    }
    bool end_object() override {
        m_open.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(ordered_json::array()); }
    bool end_array() override {
        m_open.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        m_error = error.what();
        return false;
    }

    ordered_json& root() { return m_root; }
    const std::string& error() const { return m_error; }

private:
    bool open(ordered_json container) {
        ordered_json* added = add(std::move(container));
        if (added == nullptr) return false;
        m_open.push_back(added);
        return true;
    }

    // NB: the pointers on m_open stay valid because a container grows only after every
    // container opened inside it has been closed again.
    ordered_json* add(ordered_json value) {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        ordered_json& parent = *m_open.back();
        if (parent.is_array()) {
            auto& elements = parent.get_ref<ordered_json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        auto& members = static_cast<ordered_json::object_t::Container&>(parent.get_ref<ordered_json::object_t&>());
        members.emplace_back(std::move(m_key), std::move(value));
        return &members.back().second;
    }

    ordered_json m_root;
    std::vector<ordered_json*> m_open;
    std::string m_key;
    std::string m_error;
};

ordered_json parse_file_tree(std::string_view text) {
    // nlohmann skips a byte-order mark by itself; the sessions file must not have one.
    if (text.starts_with("\xEF\xBB\xBF")) fail("byte-order mark before the sessions array");
    // nlohmann's reader would take a NUL byte for the end of the input and ignore what follows.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        fail("NUL byte at offset " + std::to_string(nul) + " of the sessions file");
    FileTreeBuilder builder;
    if (!ordered_json::sax_parse(text.begin(), text.end(), &builder)) fail(builder.error());
    return std::move(builder.root());
}

template <class T, class F>
Result<T> catch_read(F&& read) {
    try {
        return read();
    } catch (const ReadFailure& failure) {
        return make_error(failure.message);
    }
}

// --- writers --------------------------------------------------------------------------------

std::string path_text(const std::filesystem::path& path) {
    std::string text = platform::path_to_utf8(path);
    if (!is_valid_utf8(text)) throw WriteFailure{"path contains invalid UTF-8 characters"};
    return text;
}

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

ordered_json file_proxy(const ProxyConfig& proxy, Protection& protection) {
    ordered_json out = ordered_json::object();
    out["kind"] = proxy.kind;
    out["host"] = proxy.host;
    out["port"] = proxy.port;
    out["username"] = optional_value<ordered_json>(proxy.username);
    if (proxy.unreadable_password) {
        out["password"] = *proxy.unreadable_password;
    } else if (proxy.password) {
        out["password"] = protect_for_file(*proxy.password, proxy.password_stored_plain, protection);
    } else {
        out["password"] = nullptr;
    }
    return out;
}

ordered_json file_stream(const StreamConfig& stream, Protection& protection) {
    ordered_json out = ordered_json::object();
    out["id"] = stream.id;
    out["platform"] = stream.platform;
    out["stream_key"] =
        stream.unreadable_stream_key ? *stream.unreadable_stream_key
                                     : protect_for_file(stream.stream_key, stream.stream_key_stored_plain, protection);
    out["rtmp_url"] = stream.rtmp_url;
    out["bitrate"] = optional_value<ordered_json>(stream.bitrate);
    out["orientation"] = optional_value<ordered_json>(stream.orientation);
    out["proxy"] = stream.proxy ? file_proxy(*stream.proxy, protection) : ordered_json(nullptr);
    return out;
}

ordered_json file_session(const StreamSession& session, Protection& protection) {
    ordered_json source = ordered_json::object();
    source["path"] = path_text(session.video_source.path);
    source["is_folder"] = session.video_source.is_folder;
    source["loop_enabled"] = session.video_source.loop_enabled;

    ordered_json streams = ordered_json::array();
    for (const auto& stream : session.streams) streams.push_back(file_stream(stream, protection));

    ordered_json out = ordered_json::object();
    out["id"] = session.id;
    out["name"] = session.name;
    out["video_source"] = std::move(source);
    out["streams"] = std::move(streams);
    out["status"] = status_value<ordered_json>(session.status);
    out["auto_reconnect"] = session.auto_reconnect;
    out["encoder"] = session.encoder;
    return out;
}

// The shortest decimal that reads back as the same 32-bit float, held as the double of that
// decimal so that the writer prints those digits (29.97, not 29.969999313354492).
json float_value(float value) {
    if (!std::isfinite(value)) return nullptr;
    std::array<char, 64> buffer{};
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    double widened = value;
    if (error == std::errc()) std::from_chars(buffer.data(), end, widened);
    return widened;
}

json value_proxy(const ProxyConfig& proxy) {
    json out = json::object();
    out["kind"] = proxy.kind;
    out["host"] = proxy.host;
    out["port"] = proxy.port;
    out["username"] = optional_value<json>(proxy.username);
    out["password"] = optional_value<json>(proxy.password);
    return out;
}

json value_stream(const StreamConfig& stream) {
    json out = json::object();
    out["id"] = stream.id;
    out["platform"] = stream.platform;
    out["stream_key"] = stream.stream_key;
    out["rtmp_url"] = stream.rtmp_url;
    out["bitrate"] = optional_value<json>(stream.bitrate);
    out["orientation"] = optional_value<json>(stream.orientation);
    out["proxy"] = stream.proxy ? value_proxy(*stream.proxy) : json(nullptr);
    return out;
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

template <class T, class F>
Result<T> read_argument(const nlohmann::json& value, F&& read) {
    return catch_read<T>([&] { return read(value); });
}

}  // namespace

// --- file form ------------------------------------------------------------------------------

Result<nlohmann::ordered_json> write_stream_session(const StreamSession& session, std::string* secrets_left_out) {
    Protection protection;
    auto written = catch_write<ordered_json>([&] { return file_session(session, protection); });
    if (written && protection.failure && secrets_left_out) *secrets_left_out = *protection.failure;
    return written;
}

Result<std::string> write_sessions_file(const std::vector<StreamSession>& sessions, std::string* secrets_left_out) {
    Protection protection;
    auto written = catch_write<std::string>([&] {
        ordered_json array = ordered_json::array();
        for (const auto& session : sessions) array.push_back(file_session(session, protection));
        return array.dump(2, ' ', false, ordered_json::error_handler_t::strict);
    });
    if (written && protection.failure && secrets_left_out) *secrets_left_out = *protection.failure;
    return written;
}

Result<std::vector<StreamSession>> parse_sessions_file(std::string_view text) {
    return catch_read<std::vector<StreamSession>>([&] {
        ordered_json tree = parse_file_tree(text);
        if (!tree.is_array()) invalid_type(tree, "a sequence");
        std::vector<StreamSession> sessions;
        sessions.reserve(tree.size());
        for (const auto& element : tree) sessions.push_back(parse_session(element, Source::File));
        return sessions;
    });
}

Result<StreamSession> parse_stream_session(std::string_view text) {
    return catch_read<StreamSession>([&] { return parse_session(parse_file_tree(text), Source::File); });
}

// --- value form -----------------------------------------------------------------------------

nlohmann::json encode_stream_status(const StreamStatus& status) { return status_value<json>(status); }

Result<nlohmann::json> encode_stream_session(const StreamSession& session) {
    return catch_write<json>([&] {
        json source = json::object();
        source["path"] = path_text(session.video_source.path);
        source["is_folder"] = session.video_source.is_folder;
        source["loop_enabled"] = session.video_source.loop_enabled;

        json streams = json::array();
        for (const auto& stream : session.streams) streams.push_back(value_stream(stream));

        json stats = json::object();
        stats["fps"] = float_value(session.stats.fps);
        stats["bitrate_kbps"] = float_value(session.stats.bitrate_kbps);
        stats["time_s"] = float_value(session.stats.time_s);
        stats["speed"] = float_value(session.stats.speed);
        stats["frames"] = session.stats.frames;
        stats["dropped"] = session.stats.dropped;

        json out = json::object();
        out["id"] = session.id;
        out["name"] = session.name;
        out["video_source"] = std::move(source);
        out["streams"] = std::move(streams);
        out["status"] = status_value<json>(session.status);
        out["auto_reconnect"] = session.auto_reconnect;
        out["encoder"] = session.encoder;
        out["stats"] = std::move(stats);
        return out;
    });
}

// --- command arguments ----------------------------------------------------------------------

Result<StreamConfig> read_stream_config(const nlohmann::json& value) {
    return read_argument<StreamConfig>(value, [](const json& v) { return parse_stream_config(v, Source::Argument); });
}
Result<StreamConfig> read_stream_config_map(const nlohmann::json& value) { return read_stream_config(value); }
Result<StreamConfig> read_stream_config_array(const nlohmann::json& value) { return read_stream_config(value); }

Result<ProxyConfig> read_proxy_config(const nlohmann::json& value) {
    return read_argument<ProxyConfig>(value, [](const json& v) { return parse_proxy_config(v, Source::Argument); });
}
Result<ProxyConfig> read_proxy_config_map(const nlohmann::json& value) { return read_proxy_config(value); }
Result<ProxyConfig> read_proxy_config_array(const nlohmann::json& value) { return read_proxy_config(value); }

Result<std::string> read_string_value(const nlohmann::json& value) {
    return read_argument<std::string>(value, [](const json& v) { return read_string(v); });
}
Result<bool> read_bool_value(const nlohmann::json& value) {
    return read_argument<bool>(value, [](const json& v) { return read_bool(v); });
}
Result<std::uint16_t> read_u16_value(const nlohmann::json& value) {
    return read_argument<std::uint16_t>(value, [](const json& v) { return read_u16(v); });
}
Result<std::uint32_t> read_u32_value(const nlohmann::json& value) {
    return read_argument<std::uint32_t>(value, [](const json& v) { return read_u32(v); });
}

std::string describe_json_value(const nlohmann::json& value) { return describe(value); }

}  // namespace orvanto::streaming
