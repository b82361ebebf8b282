// The record readers: each takes the object shape and the array shape of its record.
#include <utility>

#include "common/utf8.h"
#include "platform/app_paths.h"
#include "streaming/records_json_fields.h"

namespace orvanto::streaming::records_json_detail {

namespace {

// Positional access for records written as arrays: optional fields past the end may be left off, a
// required one past the end fails, and finish rejects extra elements.
template <class J>
class ArrayFields {
public:
    ArrayFields(const J& array, std::string_view expected) : m_array(array), m_expected(expected) {}
    const J* optional(std::size_t index) const { return index < m_array.size() ? &m_array[index] : nullptr; }
    // The error names the array's length as the index; for example, required(2) on a two-element
    // StreamConfig array reports length 2 against "struct StreamConfig with 7 elements".
    const J& required(std::size_t index) const {
        if (index >= m_array.size()) invalid_length(index, m_expected);
        return m_array[index];
    }
    // Called after every field is read; an eight-element StreamConfig array fails here with length
    // 8.
    void finish(std::size_t field_count) const {
        if (m_array.size() > field_count) invalid_length(m_array.size(), "fewer elements in array");
    }

private:
    // Held by reference: the array must outlive this helper, which lives only inside one parse
    // call.
    const J& m_array;
    std::string_view m_expected;
};

}  // namespace

// Object form: unknown keys are skipped and only host and port are required; each known key's flag
// goes through mark_seen, so a repeated key reaches it already set. Array form: kind, host, port,
// username, password by position. The password is held aside until the shape is read, because how
// it is stored depends on source.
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
        // Index 0 is optional but index 1 is required, so kind is always present in a valid array.
        if (auto* kind = fields.optional(0)) proxy.kind = read_string(*kind);
        proxy.host = read_string(fields.required(1));
        proxy.port = read_u16(fields.required(2));
        if (auto* username = fields.optional(3)) proxy.username = read_optional_string(*username);
        if (auto* stored = fields.optional(4)) password = read_optional_string(*stored);
        fields.finish(5);
    } else {
        invalid_type(value, "struct ProxyConfig");
    }
    // Only text from the sessions file can be in stored form; from any other source the password
    // is taken as given. A stored password that cannot be opened leaves proxy.password unset and
    // keeps the stored text in unreadable_password.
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

namespace {

// A null proxy means none; anything else must be a valid proxy record.
template <class J>
std::optional<ProxyConfig> parse_optional_proxy(const J& value, Source source) {
    if (value.is_null()) return std::nullopt;
    return parse_proxy_config(value, source);
}

}  // namespace

// id, platform, stream_key and rtmp_url are required in both shapes; in the array shape they are
// the first four elements, so an array needs at least four.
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
                // A null bitrate leaves it unset rather than failing read_u32; the array shape
                // does the same.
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
    // From the file every stream key, even an empty one, goes through open_stored_secret: a key
    // without the protected prefix, say "abc", stays "abc" and is marked stored in clear; a
    // prefixed one that opens gives the plain key; any other leaves stream_key empty and keeps the
    // stored text in unreadable_stream_key.
    if (source == Source::File) {
        auto secret = open_stored_secret(std::move(stream.stream_key));
        stream.stream_key = std::move(secret.plain);
        stream.unreadable_stream_key = std::move(secret.unreadable);
        stream.stream_key_stored_plain = secret.stored_plain;
    }
    return stream;
}

namespace {

// All three fields are required in both shapes; the path text is read as UTF-8 and turned into a
// platform path.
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

// Text for the error messages that list the accepted variants.
constexpr std::string_view STATUS_NAMES = "one of `Idle`, `Starting`, `Streaming`, `Stopping`, `Error`";

// The four variants that carry no data; Error is left out because it needs its message.
std::optional<StreamStatus> plain_status(std::string_view name) {
    if (name == "Idle") return StreamStatus::idle();
    if (name == "Starting") return StreamStatus::starting();
    if (name == "Streaming") return StreamStatus::streaming();
    if (name == "Stopping") return StreamStatus::stopping();
    return std::nullopt;
}

// Accepts a bare name such as "Idle" for a variant without data, or an object with exactly one
// member whose key is the variant: {"Error":"text"} gives an error status, {"Idle":null} gives
// idle. A bare "Error" is refused since it lacks the message.
template <class J>
StreamStatus parse_stream_status(const J& value) {
    if (value.is_string()) {
        const auto& name = value.template get_ref<const std::string&>();
        if (auto status = plain_status(name)) return *status;
        if (name == "Error") fail("invalid type: unit variant, expected newtype variant");
        fail("unknown variant `" + shorten_for_message(name) + "`, expected " + std::string(STATUS_NAMES));
    }
    if (value.is_object()) {
        // When the tree comes from the file reader, which keeps repeated keys,
        // {"Error":"a","Error":"b"} has size 2 and fails here.
        if (value.size() != 1) fail("invalid type: map, expected map with a single key");
        const auto item = value.items().begin();
        const std::string& name = item.key();
        const J& content = item.value();
        if (name == "Error") {
            if (!content.is_string()) invalid_type(content, "a string");
            return StreamStatus::error(content.template get<std::string>());
        }
        if (auto status = plain_status(name)) {
            // A variant without data must carry null, as in {"Stopping":null}.
            if (!content.is_null()) invalid_type(content, "unit variant");
            return *status;
        }
        fail("unknown variant `" + shorten_for_message(name) + "`, expected " + std::string(STATUS_NAMES));
    }
    // Numbers, booleans, arrays and null are all refused.
    invalid_type(value, "enum StreamStatus");
}

// streams must be an array; each element is read with the same source, so file secrets are opened.
template <class J>
std::vector<StreamConfig> parse_stream_configs(const J& value, Source source) {
    if (!value.is_array()) invalid_type(value, "a sequence");
    std::vector<StreamConfig> streams;
    streams.reserve(value.size());
    for (const auto& element : value) streams.push_back(parse_stream_config(element, source));
    return streams;
}

}  // namespace

// The encoder starts at default_encoder(), so a record without one keeps it. Object form requires
// id, video_source, streams and status; name, auto_reconnect and encoder may be absent. Array form
// holds the same seven fields in that order; since index 4 is required, name at index 1 is always
// present in a valid array, and only auto_reconnect and encoder may be left off.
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

// The instantiations made here: proxy and stream records from both json and ordered_json trees,
// whole sessions only from ordered_json.
template ProxyConfig parse_proxy_config(const json&, Source);
template ProxyConfig parse_proxy_config(const ordered_json&, Source);
template StreamConfig parse_stream_config(const json&, Source);
template StreamConfig parse_stream_config(const ordered_json&, Source);
template StreamSession parse_session(const ordered_json&, Source);

}  // namespace orvanto::streaming::records_json_detail
