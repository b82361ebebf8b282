// The file form: the sessions file as it is written and read back.
#include <utility>

#include "streaming/records_json_fields.h"

namespace orvanto::streaming {

namespace {

using namespace records_json_detail;

// Builds the parsed tree of the sessions file keeping every member of an object, repeated
// keys included, so that the record readers can reject a field given twice. nlohmann's own
// builders keep only one of them.
class FileTreeBuilder : public nlohmann::json_sax<ordered_json> {
public:
    // Each scalar goes through add, which makes it the root, the next array element, or an object
    // member under the key last given to key().
    bool null() override { return add(ordered_json(nullptr)) != nullptr; }
    bool boolean(bool value) override { return add(ordered_json(value)) != nullptr; }
    bool number_integer(number_integer_t value) override { return add(ordered_json(value)) != nullptr; }
    bool number_unsigned(number_unsigned_t value) override { return add(ordered_json(value)) != nullptr; }
    bool number_float(number_float_t value, const string_t&) override { return add(ordered_json(value)) != nullptr; }
    bool string(string_t& value) override { return add(ordered_json(std::move(value))) != nullptr; }
    // Returning false ends sax_parse with a failure, so a binary value is refused.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(ordered_json::object()); }
    // The key waits here until add consumes it for the member value that follows.
    bool key(string_t& value) override {
        m_key = std::move(value);
        return true;
    }
    // Pops the innermost open container, so the values after it attach to its parent again;
    // end_array does the same.
    bool end_object() override {
        m_open.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(ordered_json::array()); }
    bool end_array() override {
        m_open.pop_back();
        return true;
    }
    // Keeps nlohmann's message for parse_file_tree to report; returning false makes sax_parse
    // return false.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        m_error = error.what();
        return false;
    }

    ordered_json& root() { return m_root; }
    const std::string& error() const { return m_error; }

private:
    // The new empty container is added first, then its place in the tree is pushed, so the values
    // read next land inside it.
    bool open(ordered_json container) {
        ordered_json* added = add(std::move(container));
        if (added == nullptr) return false;
        m_open.push_back(added);
        return true;
    }

    // NB: the pointers on m_open stay valid because a container grows only after every
    // container opened inside it has been closed again.
    ordered_json* add(ordered_json value) {
        // With nothing open the value is the whole document, a top-level scalar included.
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
        // Appends straight to the vector under the ordered map instead of inserting by key, so
        // {"id":1,"id":2} keeps two members rather than one.
        auto& members = static_cast<ordered_json::object_t::Container&>(parent.get_ref<ordered_json::object_t&>());
        members.emplace_back(std::move(m_key), std::move(value));
        return &members.back().second;
    }

    ordered_json m_root;
    // Containers opened and not yet closed, innermost last; each points into m_root.
    std::vector<ordered_json*> m_open;
    std::string m_key;
    std::string m_error;
};

// Rejects a leading byte-order mark and any NUL byte before parsing, then returns the tree with
// every repeated key kept.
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

// A password that could not be opened when read is written back as its stored text unchanged; a
// readable one goes through protect_for_file; no password is written as null.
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

// The stream key takes the same route as a proxy password, except that it is never null: an empty
// key is written as an empty string.
ordered_json file_stream(const StreamConfig& stream, Protection& protection) {
    ordered_json out = ordered_json::object();
    out["id"] = stream.id;
    out["platform"] = stream.platform;
    out["stream_key"] = stream.unreadable_stream_key
                            ? *stream.unreadable_stream_key
                            : protect_for_file(stream.stream_key, stream.stream_key_stored_plain, protection);
    out["rtmp_url"] = stream.rtmp_url;
    out["bitrate"] = optional_value<ordered_json>(stream.bitrate);
    out["orientation"] = optional_value<ordered_json>(stream.orientation);
    out["proxy"] = stream.proxy ? file_proxy(*stream.proxy, protection) : ordered_json(nullptr);
    return out;
}

// ordered_json keeps insertion order, so members are written in the order set here; run statistics
// are not part of the file form.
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

}  // namespace

// One Protection serves every secret of the session, so only the first protection failure is kept;
// it reaches secrets_left_out only when the write itself succeeded, and the record still comes
// back with LEFT_OUT_SECRET in place of each secret that could not be protected.
Result<nlohmann::ordered_json> write_stream_session(const StreamSession& session, std::string* secrets_left_out) {
    Protection protection;
    auto written = catch_write<ordered_json>([&] { return file_session(session, protection); });
    if (written && protection.failure && secrets_left_out) *secrets_left_out = *protection.failure;
    return written;
}

// Same reporting as write_stream_session, with one Protection shared across all sessions.
Result<std::string> write_sessions_file(const std::vector<StreamSession>& sessions, std::string* secrets_left_out) {
    Protection protection;
    auto written = catch_write<std::string>([&] {
        ordered_json array = ordered_json::array();
        for (const auto& session : sessions) array.push_back(file_session(session, protection));
        // Two-space indent, non-ASCII written as UTF-8 rather than escaped, and the strict handler
        // makes a string with invalid UTF-8 fail the write instead of being replaced.
        return array.dump(2, ' ', false, ordered_json::error_handler_t::strict);
    });
    if (written && protection.failure && secrets_left_out) *secrets_left_out = *protection.failure;
    return written;
}

// The top level must be an array; each element is read with Source::File so its stored secrets are
// opened.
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

// One session in either the object or the array shape, with its secrets opened as for the file.
Result<StreamSession> parse_stream_session(std::string_view text) {
    return catch_read<StreamSession>([&] { return parse_session(parse_file_tree(text), Source::File); });
}

}  // namespace orvanto::streaming
