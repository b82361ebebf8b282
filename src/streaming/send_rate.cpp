#include "streaming/send_rate.h"

namespace orvanto::streaming {

std::optional<float> DestinationRate::add(const TrafficReading& reading) {
    Sample sample{reading.at, {}};
    for (const auto& connection : reading.connections) sample.bytes[connection.connection] = connection.bytes_sent;
    m_samples.push_back(std::move(sample));
    // Keep one sample at or before the window's start, so that the span covers the whole window.
    while (m_samples.size() > 2 && m_samples[1].at <= reading.at - WINDOW) m_samples.pop_front();

    const Sample& oldest = m_samples.front();
    const Sample& newest = m_samples.back();
    const std::chrono::duration<double> span = newest.at - oldest.at;
    if (span < SHORTEST_SPAN) return std::nullopt;
    std::uint64_t sent = 0;
    std::uint64_t sending = 0;
    for (const auto& [connection, bytes] : newest.bytes) {
        auto before = oldest.bytes.find(connection);
        // A connection opened within the window has no starting figure; it counts from the next window.
        if (before == oldest.bytes.end() || bytes <= before->second) continue;
        sent += bytes - before->second;
        ++sending;
    }
    if (sending == 0) return 0.0f;
    return static_cast<float>(static_cast<double>(sent) * 8.0 / 1000.0 / span.count() / static_cast<double>(sending));
}

}  // namespace orvanto::streaming
