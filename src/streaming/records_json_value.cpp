// The value form: a session as it is answered to the page.
#include <array>
#include <charconv>
#include <cmath>

#include "streaming/records_json_fields.h"

namespace orvanto::streaming {

namespace {

using namespace records_json_detail;

// The shortest decimal that reads back as the same 32-bit float, held as the double of that
// decimal so that the writer prints those digits (29.97, not 29.969999313354492).
json float_value(float value) {
    // JSON has no NaN or infinity, so these become null.
    if (!std::isfinite(value)) return nullptr;
    std::array<char, 64> buffer{};
    // to_chars on a float gives the shortest digits that read back as the same float, e.g. 29.97f
    // gives "29.97", and from_chars reads them as the double 29.97; should to_chars fail, the
    // plain widened float is used.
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
    // The value form writes the password as held in memory, with no protection, and a missing one
    // as null; the stream key likewise goes out as held.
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

}  // namespace

// Status uses the same status_value encoding as the file form.
nlohmann::json encode_stream_status(const StreamStatus& status) { return status_value<json>(status); }

// Adds the run statistics the file form leaves out; nlohmann::json orders object keys by name, so
// members come out sorted rather than in the order set here.
Result<nlohmann::json> encode_stream_session(const StreamSession& session) {
    return catch_write<json>([&] {
        json source = json::object();
        source["path"] = path_text(session.video_source.path);
        source["is_folder"] = session.video_source.is_folder;
        source["loop_enabled"] = session.video_source.loop_enabled;

        json streams = json::array();
        for (const auto& stream : session.streams) streams.push_back(value_stream(stream));

        json stats = json::object();
        // Float statistics go through float_value, so the page sees 29.97 rather than a long
        // binary expansion, and null for non-finite values.
        stats["fps"] = float_value(session.stats.fps);
        stats["bitrate_kbps"] = float_value(session.stats.bitrate_kbps);
        stats["time_s"] = float_value(session.stats.time_s);
        stats["speed"] = float_value(session.stats.speed);
        stats["frames"] = session.stats.frames;
        stats["dropped"] = session.stats.dropped;
        json failed = json::array();
        for (const auto& destination : session.stats.failed_destinations) {
            failed.push_back(json{{"id", destination.id}, {"error", destination.error}});
        }
        stats["failed_destinations"] = std::move(failed);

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

}  // namespace orvanto::streaming
