#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanto::streaming {

// One destination as the tee output holds it; the tee's slave number is its place in the list.
struct TeeDestination {
    std::string id;     // the destination's own id
    std::string name;   // as the user knows it: the platform's name, or the address with the key masked
    std::string entry;  // its tee entry as ffmpeg names it in its messages ("[f=flv:...]rtmp://...")
};

// One destination that ffmpeg's tee output gave up on.
struct TeeFailure {
    std::size_t index = 0;  // its place in the tee list
    std::string reason;     // ffmpeg's words ("Connection refused")
    std::size_t left = 0;   // destinations still sending after it
};

// Reads ffmpeg's error lines for the tee's failures. The tee names a failed destination by its
// number ("Slave muxer #1 failed: Broken pipe, continuing with 1/2 slaves.") or, when it cannot be
// opened, by its entry ("Slave '[f=flv:...]rtmp://...': error opening: ..."); the last one to fail
// gets no number ("All tee outputs failed."), and its reason comes on ffmpeg's next line.
// Each destination is told once.
class TeeFailureReader {
public:
    // The tee entries in order, as ffmpeg prints them.
    explicit TeeFailureReader(std::vector<std::string> entries);

    std::vector<TeeFailure> read(std::string_view line);
    // At the end of the output: a last failure whose reason never came.
    std::vector<TeeFailure> finish();

private:
    std::optional<TeeFailure> fail(std::size_t index, std::string reason);
    std::vector<TeeFailure> fail_the_rest(std::string reason);

    std::vector<std::string> m_entries;
    std::vector<bool> m_failed;
    std::size_t m_left = 0;
    bool m_all_failed_pending = false;
};

}  // namespace orvanto::streaming
