#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/socket_traffic.h"

namespace orvanto::streaming {

// The counters of an ffmpeg process's connections at one moment.
struct TrafficReading {
    std::chrono::steady_clock::time_point at;
    std::vector<platform::SocketTraffic> connections;
};

// Reads the counters of the running ffmpeg; nothing when they cannot be read.
using TrafficSource = std::function<std::optional<TrafficReading>()>;

// The sending rate of one destination, from the bytes all of ffmpeg's connections sent over the
// last few seconds, shared among the connections that sent anything in that time (one per
// destination that is up). ffmpeg itself reports no bitrate for its tee output.
class DestinationRate {
public:
    static constexpr std::chrono::seconds WINDOW{5};
    static constexpr std::chrono::milliseconds SHORTEST_SPAN{1000};

    // Adds a reading; answers kbit/s once the readings span SHORTEST_SPAN.
    std::optional<float> add(const TrafficReading& reading);

private:
    struct Sample {
        std::chrono::steady_clock::time_point at;
        std::unordered_map<std::uint64_t, std::uint64_t> bytes;  // by connection
    };
    std::deque<Sample> m_samples;
};

}  // namespace orvanto::streaming
