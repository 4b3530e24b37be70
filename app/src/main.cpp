#include <cstdio>
#include <string_view>

#include "lib.hpp"
#include "server.hpp"

namespace {

int serve() {
    auto st = velantrine::server::run_on_own_runtime(velantrine::app::shared_server_config());
    if (st) return 0;
    const auto& msg = st.error().message;
    if (msg && msg->starts_with("failed to start velantrine-server runtime")) {
        std::fprintf(stderr, "%s\n", msg->c_str());
        return 1;
    }
    std::fprintf(stderr, "velantrine-server exited: %s\n", st.error().to_string().c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--serve") return serve();
    std::fprintf(stderr, "velantrine: the desktop window is not part of this build yet; run `velantrine --serve`\n");
    return 1;
}
