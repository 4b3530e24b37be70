// This computer's box shell keeps what a reply holds and reads the rest away:
// a long build runs to its end, only the time limit ends a command.
#include <gtest/gtest.h>

#include "boxes/command.hpp"
#include "boxes/shell_bound_cases_test.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::box_agent {
namespace {

TEST(RunLocalCommand, ACapBoundsTheAnswerAndOnlyTheLimitEndsTheCommand) {
    vtn::testing::TempDir dir;
    vtn::testing::check_shell_bounds(
        "local", dir.path(),
        [](const std::string& command, std::uint32_t seconds) {
            auto r = vtn::testing::run_async(run_local_command(command, seconds));
            if (!r) return vtn::testing::ShellOutcome{.error = r.error()};
            return vtn::testing::ShellOutcome{.stdout_text = r->stdout_text, .code = r->code};
        },
        std::chrono::seconds(0));
}

}  // namespace
}  // namespace velantrine::server::box_agent
