/*
 * Checks the streaming presets: the platform table from build_platform_presets, its JSON encoding
 * through encode_platform_preset, and the quality rows from build_quality_presets. The platform
 * test splits each ingest address into scheme, host and path so that it can check the host on its
 * own. The encoding tests compare whole dumped text, so they fix the key order, the field names
 * and the row order.
 */
#include "streaming/presets.h"

#include <gtest/gtest.h>

#include "url/url.h"

namespace orvanto::streaming {
namespace {

using nlohmann::json;

// Gathers every preset into one JSON object keyed by preset key. nlohmann's default object keeps
// its keys sorted, so the dump does not depend on the order in which the preset map is walked.
json platforms_answer() {
    json object = json::object();
    for (const auto& [key, preset] : build_platform_presets()) object[key] = encode_platform_preset(preset);
    return object;
}

TEST(PlatformPresets, SevenPlatformsWithTheirIngestAddresses) {
    struct Case {
        std::string key, name, scheme_and_port, path;
    };
    // Six named platforms. The seventh preset, "custom", has no address, so it is checked
    // separately after the loop.
    const std::vector<Case> cases = {
        {"twitch", "Twitch", "rtmp://", "/live"},           {"youtube", "YouTube Live", "rtmp://", "/live2"},
        {"facebook", "Facebook Live", "rtmps://", "/rtmp"}, {"instagram", "Instagram Live", "rtmps://", "/rtmp"},
        {"tiktok", "TikTok Live", "rtmp://", "/live"},      {"kick", "Kick", "rtmp://", "/live"},
    };
    auto presets = build_platform_presets();
    ASSERT_EQ(presets.size(), 7u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(presets.contains(c.key));
        const auto& preset = presets.at(c.key);
        EXPECT_EQ(preset.name, c.name);
        EXPECT_EQ(preset.description, "Stream to " + c.name);
        EXPECT_TRUE(preset.requires_stream_key);
        const std::string& address = preset.rtmp_url;
        ASSERT_TRUE(address.starts_with(c.scheme_and_port)) << address;
        ASSERT_TRUE(address.ends_with(c.path)) << address;
        std::string host =
            address.substr(c.scheme_and_port.size(), address.size() - c.scheme_and_port.size() - c.path.size());
        // Secure addresses must name port 443 explicitly. The port is stripped here so that the
        // host checks below see only the name.
        if (c.scheme_and_port == "rtmps://") {
            ASSERT_TRUE(host.ends_with(":443")) << address;
            host.resize(host.size() - 4);
        }
        // A plain host name: no port, no path, no key, no trailing "/".
        EXPECT_FALSE(host.empty());
        // Any of these characters would mean a port, path, query, fragment, user part or space had
        // slipped into the host.
        EXPECT_EQ(host.find_first_of(":/?#@ "), std::string::npos) << address;
        EXPECT_NE(host.find('.'), std::string::npos) << address;
    }
    // The custom preset has an empty address and is the one preset that needs no stream key.
    EXPECT_EQ(presets.at("custom"), (PlatformPreset{"Custom RTMP", "", "Custom RTMP server", false}));
}

TEST(PlatformPresets, AnswerIsOneObjectWithSortedKeys) {
    json answer = platforms_answer();
    std::string text = answer.dump();
    // Only the start of the text is pinned: "custom" sorts first, and its own fields also come out
    // in alphabetical order.
    EXPECT_TRUE(text.starts_with(R"({"custom":{"description":"Custom RTMP server","name":"Custom RTMP",)"
                                 R"("requires_stream_key":false,"rtmp_url":""},"facebook":{)"))
        << text;
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"custom", "facebook", "instagram", "kick", "tiktok", "twitch", "youtube"}));
    // A second build dumps to the same text, so the answer does not vary between calls.
    EXPECT_EQ(platforms_answer().dump(), text);
}

TEST(QualityPresets, FourRowsInOrder) {
    json list = json::array();
    // An array keeps build order, so this also pins the order of the four rows, from lowest to
    // highest quality.
    for (const auto& preset : build_quality_presets()) list.push_back(encode_quality_preset(preset));
    EXPECT_EQ(
        list.dump(),
        R"x([{"audio_bitrate":128,"fps":30,"name":"Low Quality (480p)","resolution":"854x480","video_bitrate":1000},)x"
        R"x({"audio_bitrate":128,"fps":30,"name":"Medium Quality (720p)","resolution":"1280x720","video_bitrate":2500},)x"
        R"x({"audio_bitrate":192,"fps":30,"name":"High Quality (1080p)","resolution":"1920x1080","video_bitrate":5000},)x"
        R"x({"audio_bitrate":192,"fps":60,"name":"Ultra Quality (1080p 60fps)","resolution":"1920x1080","video_bitrate":8000}])x");
}

}  // namespace
}  // namespace orvanto::streaming
