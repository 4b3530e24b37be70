// The native start-up's mining steps: one client, its device loop, and the
// MiningLink the provider host is built with.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "mining/client.hpp"
#include "mining/device_loop.hpp"
#include "mining/link.hpp"

namespace velantrine::server::mining {

struct MiningStart {
    std::shared_ptr<MiningClient> client;
    std::shared_ptr<ClientMiningLink> link;
    TaskHandle device_loop;

    // The device loop and every node loop end, and the client lets go of the
    // REST application (server shutdown).
    void stop();
};

// Creates the client, starts the device loop and installs the client as the
// process-wide one. The registry calls go to `backend_url` with the web
// session's credential.
MiningStart start_mining(boost::asio::any_io_executor executor, std::function<std::string()> backend_url,
                         DeviceInputs inputs);

}  // namespace velantrine::server::mining
