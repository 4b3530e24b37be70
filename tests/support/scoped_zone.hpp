// The machine's local time zone set to `zone` (as TZ) for one scope; the old
// zone comes back afterwards.
#pragma once

#include <ctime>
#include <optional>

#include "support/scoped_env.hpp"

namespace vtn::testing {

class ScopedZone {
public:
    explicit ScopedZone(const char* zone) : env_(std::in_place, "TZ", zone) { ::tzset(); }
    ~ScopedZone() {
        env_.reset();
        ::tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

private:
    std::optional<ScopedEnv> env_;
};

}  // namespace vtn::testing
