/*
 * Builds the data directory's path from the home path and creates that directory with its
 * subfolders, parent first; the first step that fails returns its error.
 */
#include "state.hpp"

#include "fennimar_utils/fs.hpp"

namespace velantrine::server::state {

using fennimar_utils::Result;

Result<std::string> get_runtime_path() {
    FU_TRY(auto home, fennimar_utils::fs::get_home_path());
    return home + "/.velantrine";
}

Result<std::string> verify_runtime() {
    FU_TRY(auto dir, get_runtime_path());
    FU_CHECK(fennimar_utils::fs::ensure_dir(dir));
    for (const char* sub : {"bin", "themes", "agents"}) FU_CHECK(fennimar_utils::fs::ensure_dir(dir + "/" + sub));
    return dir;
}

}  // namespace velantrine::server::state
