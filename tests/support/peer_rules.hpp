// The peer rule of a test's own servers (fakes of outside services, servers
// under test whose routes ignore the origin): every peer is taken as the user's.
#pragma once

#include "velantrine/net/listen.hpp"

namespace vtn::testing {

inline velantrine::net::PeerRule every_peer_local() {
    return {.classify = [](const velantrine::net::ConnectionEnds&) { return velantrine::net::ConnectionOrigin::Local; },
            .policy = velantrine::net::PeerPolicy::OwnAccountAndGuests};
}

}  // namespace vtn::testing
