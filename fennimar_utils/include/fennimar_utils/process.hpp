// Starting a program that outlives us: its own session, stdio on /dev/null,
// and no zombie left behind in this process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fennimar_utils/error.hpp"

namespace fennimar_utils::process {

// Runs `program` with `args` (argv[0] is the program path) in the background.
// The error is the system's text when the program could not be executed.
fennimar_utils::Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Runs `program` with `args` (stdio on /dev/null) and waits for it: its exit
// status, 128 + the signal when a signal ended it, or the system's text when
// it could not be started.
fennimar_utils::Result<int> run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace fennimar_utils::process
