#include "streaming/records.h"

namespace orvanto::streaming {

std::vector<StreamConfig> clone_stream_configs(const std::vector<StreamConfig>& streams) {
    // The records own all their texts and lists, so a member-wise copy shares nothing.
    return std::vector<StreamConfig>(streams.begin(), streams.end());
}

StreamSession clone_stream_session(const StreamSession& session) {
    // Every member owns what it holds: a plain copy is deep, and keeps the fields added later.
    return session;
}

std::string default_encoder() { return "x264"; }

bool has_unreadable_secret(const StreamConfig& stream) {
    return stream.unreadable_stream_key.has_value() ||
           (stream.proxy.has_value() && stream.proxy->unreadable_password.has_value());
}

}  // namespace orvanto::streaming
