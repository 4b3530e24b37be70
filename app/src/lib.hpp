// The app side of the shared local server: its configuration.
#pragma once

#include "config.hpp"

namespace velantrine::app {

// Native configuration with the web application directory and the session file.
server::ServerConfig server_config(bool shared);
// The configuration of the headless `--serve` child.
server::ServerConfig shared_server_config();

}  // namespace velantrine::app
