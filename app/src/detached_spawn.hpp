// Starting a program that outlives us: its own session, stdio on /dev/null,
// and no zombie left behind in this process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fennimar_utils/error.hpp"

namespace velantrine::app {

// Runs `program` with `args` (argv[0] is the program path) in the background.
// The error is the system's text when the program could not be executed.
fennimar_utils::Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace velantrine::app
