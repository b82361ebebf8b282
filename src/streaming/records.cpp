#include "streaming/records.h"

namespace orvanto::streaming {

std::vector<StreamConfig> clone_stream_configs(const std::vector<StreamConfig>& streams) {
    // The records own all their texts and lists, so a member-wise copy shares nothing.
    return std::vector<StreamConfig>(streams.begin(), streams.end());
}

StreamSession clone_stream_session(const StreamSession& session) {
    StreamSession copy;
    copy.id = session.id;
    copy.name = session.name;
    copy.video_source = session.video_source;
    copy.streams = clone_stream_configs(session.streams);
    copy.status = session.status;
    copy.auto_reconnect = session.auto_reconnect;
    copy.encoder = session.encoder;
    copy.stats = session.stats;
    copy.reconnect_attempts = session.reconnect_attempts;
    copy.stop_requested = session.stop_requested;
    return copy;
}

std::string default_encoder() { return "x264"; }

bool has_unreadable_secret(const StreamConfig& stream) {
    return stream.unreadable_stream_key.has_value() ||
           (stream.proxy.has_value() && stream.proxy->unreadable_password.has_value());
}

}  // namespace orvanto::streaming
