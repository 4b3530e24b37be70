// A reader that takes an answer at a set pace, as `curl --limit-rate` does,
// over any peer of the tests: no more than `rate` bytes a second on average
// (0: as fast as it comes), catching up after a late wake, with a pause
// before the first read or once part of the answer has come.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>

namespace vtn::testing {

struct Pace {
    std::size_t rate = 0;  // bytes a second; 0: as fast as it comes
    std::chrono::milliseconds pause{0};
    std::size_t pause_at = 0;  // the pause comes once this much of the body has come
};

// Reads until `want` bytes equal to `filler` have come (the answer's body,
// whatever its framing), or the end, a reset or a time-out of `read`, or
// `give_up`: how many came. `read(max)` gives what arrives, at most `max`
// where the peer can bound it (nullopt or empty: the end, an error or a time-out).
template <class Read>
std::size_t read_paced(Read&& read, char filler, std::size_t want, Pace pace,
                       std::chrono::seconds give_up = std::chrono::seconds(120)) {
    using Clock = std::chrono::steady_clock;
    auto begun = Clock::now();
    const auto end = begun + give_up;
    std::size_t got = 0;
    std::size_t bytes = 0;
    bool paused = false;
    while (got < want && Clock::now() < end) {
        if (!paused && got >= pace.pause_at) {
            paused = true;
            std::this_thread::sleep_for(pace.pause);
            begun += pace.pause;
        }
        const std::chrono::duration<double> elapsed = Clock::now() - begun;
        if (pace.rate && static_cast<double>(bytes) > static_cast<double>(pace.rate) * elapsed.count()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const auto piece = read(pace.rate ? std::max<std::size_t>(pace.rate / 10, 1) : std::size_t{65536});
        if (!piece || piece->empty()) break;
        bytes += piece->size();
        got += static_cast<std::size_t>(std::count(piece->begin(), piece->end(), filler));
    }
    return got;
}

}  // namespace vtn::testing
