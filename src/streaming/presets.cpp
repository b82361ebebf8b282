#include "streaming/presets.h"

namespace orvanto::streaming {

std::unordered_map<std::string, PlatformPreset> build_platform_presets() {
    std::unordered_map<std::string, PlatformPreset> presets;
    presets.emplace("twitch", PlatformPreset{"Twitch", "rtmp://live.twitch.tv/live", "Stream to Twitch", true});
    presets.emplace("youtube",
                    PlatformPreset{"YouTube Live", "rtmp://a.rtmp.youtube.com/live2", "Stream to YouTube Live", true});
    presets.emplace("facebook", PlatformPreset{"Facebook Live", "rtmps://live-api-s.facebook.com:443/rtmp",
                                               "Stream to Facebook Live", true});
    presets.emplace("instagram", PlatformPreset{"Instagram Live", "rtmps://live-upload.instagram.com:443/rtmp",
                                                "Stream to Instagram Live", true});
    presets.emplace("tiktok",
                    PlatformPreset{"TikTok Live", "rtmp://push.tiktokcdn.com/live", "Stream to TikTok Live", true});
    presets.emplace("kick", PlatformPreset{"Kick", "rtmp://fa723fc1b171.global-contribute.live-video.net/live",
                                           "Stream to Kick", true});
    presets.emplace("custom", PlatformPreset{"Custom RTMP", "", "Custom RTMP server", false});
    return presets;
}

std::vector<QualityPreset> build_quality_presets() {
    return {
        {"Low Quality (480p)", "854x480", 1000, 128, 30},
        {"Medium Quality (720p)", "1280x720", 2500, 128, 30},
        {"High Quality (1080p)", "1920x1080", 5000, 192, 30},
        {"Ultra Quality (1080p 60fps)", "1920x1080", 8000, 192, 60},
    };
}

nlohmann::json encode_platform_preset(const PlatformPreset& preset) {
    nlohmann::json out = nlohmann::json::object();
    out["name"] = preset.name;
    out["rtmp_url"] = preset.rtmp_url;
    out["description"] = preset.description;
    out["requires_stream_key"] = preset.requires_stream_key;
    return out;
}

nlohmann::json encode_quality_preset(const QualityPreset& preset) {
    nlohmann::json out = nlohmann::json::object();
    out["name"] = preset.name;
    out["resolution"] = preset.resolution;
    out["video_bitrate"] = preset.video_bitrate;
    out["audio_bitrate"] = preset.audio_bitrate;
    out["fps"] = preset.fps;
    return out;
}

}  // namespace orvanto::streaming
