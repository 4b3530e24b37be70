// Times this process's threads went to sleep and were woken (voluntary
// context switches, all threads). On a virtual machine a wake-up of an idle
// thread costs tens of microseconds, so on a loopback path the count of
// wake-ups per job says more than its CPU time.
#pragma once

#include <sys/resource.h>

namespace vtn::bench {

inline long wake_ups() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
}

}  // namespace vtn::bench
