// The local server's life: start-up in its fixed order, serving, shutdown.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "config.hpp"
#include "fennimar_utils/error.hpp"

namespace velantrine::server {

// Runs the server to its end on the caller's executor. Success after a normal
// end, or when another live server already serves the data directory. The
// HTTP servers serve their connections on `http_workers` when there are any,
// and mining runs on `mining` when given (both must outlive everything `run`
// started); else they run on the caller's executor.
boost::asio::awaitable<fennimar_utils::Status> run(ServerConfig config,
                                                   std::vector<boost::asio::any_io_executor> http_workers = {},
                                                   std::optional<boost::asio::any_io_executor> mining = {});

// Builds a multi-threaded runtime and the HTTP worker threads on this thread
// and runs `run` on them to the end. An error whose message starts with "failed to start velantrine-server
// runtime" means the runtime itself could not be built.
fennimar_utils::Status run_on_own_runtime(ServerConfig config);

// Runs the server in-process on a thread "velantrine-server" and returns its
// REST port at once (choosing one first when the port is 0).
fennimar_utils::Result<std::uint16_t> spawn(ServerConfig config);

// Waits up to `limit` until every server spawn() started has stopped and
// its thread has ended; false when one still runs. A process that stopped
// them calls it before it exits, so that no server is still winding down
// while the process's statics go.
bool wait_spawned(std::chrono::milliseconds limit);

}  // namespace velantrine::server
