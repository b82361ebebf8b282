#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvanto::streaming {

struct PlatformPreset {
    std::string name;
    std::string rtmp_url;  // empty for custom servers
    std::string description;
    bool requires_stream_key = true;

    bool operator==(const PlatformPreset&) const = default;
};

struct QualityPreset {
    std::string name;
    std::string resolution;           // width "x" height
    std::uint32_t video_bitrate = 0;  // kbit/s
    std::uint32_t audio_bitrate = 0;  // kbit/s
    std::uint32_t fps = 0;

    bool operator==(const QualityPreset&) const = default;
};

// Keyed by platform key ("twitch", "youtube", ..., "custom"); a fresh copy on every call.
std::unordered_map<std::string, PlatformPreset> build_platform_presets();
std::vector<QualityPreset> build_quality_presets();

nlohmann::json encode_platform_preset(const PlatformPreset& preset);
nlohmann::json encode_quality_preset(const QualityPreset& preset);

}  // namespace orvanto::streaming
