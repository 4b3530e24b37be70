// Two costs of the persona tools, each against an anchor:
// - build_tools for a persona with every skill in a room session (the 114
//   tools: registry rows without their own maker yet get a stand-in), against
//   copying the same list once built;
// - site_host of a 50 MB site to a fake backend, against the `curl` program
//   posting the same upload body to the same server.
// Ratios (ours / anchor) are printed at the end.
#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "backend/credential_store.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/process.hpp"
#include "fennimar_utils/search_path.hpp"
#include "local/tools/cloud_tools.hpp"
#include "local/tools/control_tools.hpp"
#include "local/tools/memory_tools.hpp"
#include "local/tools/router_tool.hpp"
#include "local/tools/site_tools.hpp"
#include "local/tools/task_tools.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"
#include "median_reporter.hpp"
#include "support/fake_backend.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace {

namespace local = velantrine::server::local;
namespace tools = local::tools;
using nlohmann::json;

// The schema has no properties and the last field is left empty. The benchmarks build and copy
// such tools but do not call them.
local::agent::Tool stand_in(std::string name) {
    return {std::move(name), "A tool whose maker is not here.", tools::schema(json::object(), {}), {}};
}

tools::Catalogue full_catalogue() {
    tools::Catalogue catalogue;
    tools::add_control_tools(catalogue);
    tools::add_task_tools(catalogue);
    tools::add_memory_tools(catalogue);
    tools::add_cloud_tools(catalogue);
    tools::add_router_tools(catalogue);
    tools::add_site_tools(catalogue);
    // This has to follow the add_ calls, since it fills only the names still free. Each closure
    // owns a copy of its row's name and does not depend on the row afterwards.
    for (const auto& row : tools::registry_rows())
        if (!catalogue.makers.contains(std::string(row.name)))
            catalogue.makers[std::string(row.name)] = [name = std::string(row.name)](const tools::ToolContext&) {
                return stand_in(name);
            };
    // Unlike an entry of makers, which yields one tool, this single function yields a whole list:
    // routine_0 to routine_10.
    catalogue.routine_tools = [](const tools::ToolContext&) -> fennimar_utils::Result<std::vector<local::agent::Tool>> {
        std::vector<local::agent::Tool> out;
        for (int i = 0; i < 11; ++i) out.push_back(stand_in("routine_" + std::to_string(i)));
        return out;
    };
    return catalogue;
}

// The members depend on one another in this order: the store file lies in home, and the workspace
// uses both.
struct Persona {
    vtn::testing::TempHome home;
    std::shared_ptr<local::LocalStore> store =
        vtn::testing::run_async(local::LocalStore::open(home.path() / "local.db")).value();
    local::Workspace workspace{store, "p1", home.path() / "ws", home.path() / "blobs"};

    // The persona document exists only in this context; no persona row is inserted into the store
    // for it.
    tools::ToolContext context() const {
        json skills = json::array();
        for (const char* skill : {"memory", "contacts", "feeds", "sites", "studio", "mining", "boxes"})
            skills.push_back(skill);
        return {.workspace = workspace,
                .session_id = "s1",
                .persona = {{"id", "p1"}, {"installed_platform_skills", skills}},
                .conversation_id = "c1",
                .conversation_name = "room"};
    }
};

// The catalogue and context are prepared ahead of the loop. Each pass times one build and also the
// destruction of its result, as the copying benchmark does with its copy.
void BM_BuildTools(benchmark::State& state) {
    Persona persona;
    const auto catalogue = full_catalogue();
    const auto context = persona.context();
    std::size_t count = 0;
    for (auto _ : state) {
        auto built = tools::build_tools(catalogue, context);
        count = built->size();
        benchmark::DoNotOptimize(built);
    }
    // The copying benchmark reports the same counter, which shows whether the ratio compares lists
    // of equal length.
    state.counters["tools"] = static_cast<double>(count);
}
BENCHMARK(BM_BuildTools);

void BM_CopyBuiltTools(benchmark::State& state) {
    Persona persona;
    // The catalogue is a temporary, gone by the end of this statement; only the finished list is
    // kept for copying.
    const auto built = tools::build_tools(full_catalogue(), persona.context()).value();
    for (auto _ : state) {
        auto copy = built;
        benchmark::DoNotOptimize(copy);
    }
    state.counters["tools"] = static_cast<double>(built.size());
}
BENCHMARK(BM_CopyBuiltTools);

constexpr std::size_t kSiteFiles = 50;
// 1 MiB per file, so 50 files hold 52,428,800 bytes.
constexpr std::size_t kFileBytes = 1 << 20;

// The Persona base is complete before the members here are built, so the constructor can write
// files through its workspace.
struct Site : Persona {
    std::shared_ptr<velantrine::server::backend::credentials::MemoryCredentialStore> creds =
        std::make_shared<velantrine::server::backend::credentials::MemoryCredentialStore>();
    vtn::testing::FakeBackend backend;
    tools::Catalogue catalogue;

    Site() {
        velantrine::server::backend::credentials::set_credential_store(creds);
        backend.use_as_backend();
        velantrine::server::backend::proxy::WebSessionStore(velantrine::server::default_session_file())
            .set_session("tok", std::string("0xabc"));
        // The replies are set before the tool can run. This first path is also the one curl posts
        // to.
        backend.reply_json("POST", "/api/web/personas/p1/sync/site", 200, {{"ok", true}});
        backend.reply_json("POST", "/api/web/tools/persona", 200, {{"text", "live"}});
        std::string bytes(kFileBytes, '\0');
        // The product alone repeats every 256 bytes; the shifted index changes the pattern every
        // 512. At i = 0 the byte is 0, while at i = 512 the product's low byte is 0 again but 512
        // >> 9 makes it 1. All files get these same bytes.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
        // The files lie under "site/", the folder that the handler's site argument names.
        for (std::size_t i = 0; i < kSiteFiles; ++i)
            vtn::testing::run_async(workspace.write("site/f" + std::to_string(i) + ".bin", bytes, "")).value();
        tools::add_site_tools(catalogue);
    }
    ~Site() { velantrine::server::backend::credentials::set_credential_store(nullptr); }

    // The upload body site_host sends, written out for curl.
    std::filesystem::path body_file() {
        // Runs the real tool once and takes the first request the backend recorded. That needs a
        // Site whose backend has had no earlier request, and at(0) throws if none arrived.
        vtn::testing::run_async(catalogue.makers.at("site_host")(context()).handler({{"site", "site"}})).value();
        const auto path = home.path() / "upload.json";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before curl opens it.
        std::ofstream(path, std::ios::binary) << backend.requests().at(0).body;
        return path;
    }
};

void BM_SiteHost50MB(benchmark::State& state) {
    Site site;
    // The tool is made once; the loop times its handler alone.
    const auto tool = site.catalogue.makers.at("site_host")(site.context());
    for (auto _ : state) {
        auto done = vtn::testing::run_async(tool.handler({{"site", "site"}}));
        if (!done) state.SkipWithError(done.error().message.c_str());
    }
    // Counts the raw file bytes, not the size of the encoded body. The curl benchmark uses the
    // same figure, so the two rates can be compared.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSiteFiles * kFileBytes));
}
BENCHMARK(BM_SiteHost50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlPostsTheSameBody50MB(benchmark::State& state) {
    Site site;
    const auto body = site.body_file();
    const auto curl = fennimar_utils::search_path::find_program("curl", fennimar_utils::search_path::path_env());
    // Without curl there is no anchor: the benchmark is marked as skipped and returns before its
    // loop.
    if (!curl) {
        state.SkipWithError("curl is not installed");
        return;
    }
    // --data-binary sends the file byte for byte, whereas plain -d would strip line breaks.
    const std::vector<std::string> args{"-s", "-o", "/dev/null", "-H", "Content-Type: application/json",
                                        "--data-binary", "@" + body.string(),
                                        site.backend.base_url() + "/api/web/personas/p1/sync/site"};
    // Each pass starts a new process, so curl's start-up is part of the anchor. A failed start and
    // a non-zero exit code are both reported.
    for (auto _ : state)
        if (auto ran = fennimar_utils::process::run_and_wait(*curl, args, std::chrono::seconds(120)); !ran || *ran != 0)
            state.SkipWithError("curl failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSiteFiles * kFileBytes));
}
// The work is done in a child process, which this process's CPU time would not show.
BENCHMARK(BM_CurlPostsTheSameBody50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// A main of its own is needed because the ratios join results of separate benchmarks, known only
// after all have run.
int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    vtn::bench::MedianReporter reporter([](const benchmark::BenchmarkReporter::Run& run) -> std::optional<double> {
        return run.GetAdjustedRealTime();
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The keys are the names the framework reports. UseRealTime adds "/real_time", so a changed
    // registration needs a changed key here.
    const double build = reporter.figures["BM_BuildTools"];
    const double copy = reporter.figures["BM_CopyBuiltTools"];
    // A benchmark left out by a filter has no positive figure, and its line is not printed.
    // Figures of 300 and 100 would print 3.00. Both sides of a pair must keep the same time unit.
    if (build > 0 && copy > 0) std::printf("build_tools: %.2f x copying the built list\n", build / copy);
    const double host = reporter.figures["BM_SiteHost50MB/real_time"];
    const double curl = reporter.figures["BM_CurlPostsTheSameBody50MB/real_time"];
    if (host > 0 && curl > 0) std::printf("site_host of 50 MB: %.2f x curl posting the same body\n", host / curl);
    benchmark::Shutdown();
    return 0;
}
