/*
 * Provides one shared pacer on the real clock and real sleeps, built on first use.
 */
#include "fennimar_utils/pacer.hpp"

#include "fennimar_utils/async.hpp"

namespace fennimar_utils::async {

const Pacer& Pacer::system() {
    static const Pacer pacer{[] { return Clock::now(); }, [](Clock::duration d) { return sleep_for(d); }};
    return pacer;
}

}  // namespace fennimar_utils::async
