// What a server in this process holds while a test's client does its worst:
// the peak of the live heap above where it started, sampled every 2 ms.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "support/proc_status.hpp"

namespace vtn::testing {

template <class F>
std::size_t heap_growth_during(F&& run) {
    const std::size_t before = live_heap_bytes();
    std::atomic<bool> done{false};
    std::atomic<std::size_t> peak{before};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), live_heap_bytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    {
        // A run that throws (a test's time limit) must not leave the sampler joinable.
        struct Joined {
            std::atomic<bool>& done;
            std::thread& sampler;
            ~Joined() {
                done = true;
                sampler.join();
            }
        } joined{done, sampler};
        run();
    }
    return peak > before ? peak - before : 0;
}

// Sends `filler` in 1 MiB pieces until `total` is out or the server stops
// taking it (a cut, or a peer that has stopped reading); what went out.
template <class Peer>
std::size_t send_until_cut(Peer& peer, std::size_t total, char filler) {
    const std::string piece(std::size_t{1} << 20, filler);
    std::size_t sent = 0;
    while (sent < total && peer.write_all(piece, std::chrono::seconds(5))) sent += piece.size();
    return sent;
}

}  // namespace vtn::testing
