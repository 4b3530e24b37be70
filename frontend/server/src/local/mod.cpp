/*
 * Brings the local persona runtime up and wires in what it depends on. Startup::init runs as one
 * coroutine: folders, sweep of leftovers, store, skill upkeep, runtime with its turn services, old
 * canvases, then the background tasks. The skills and task starters come in through StartupDeps,
 * so a caller can hand in others and keep the same sequence. Results go into set-once cells;
 * runtime_ is the one that marks the start as done, and the outbox starter reads it back through
 * process_startup().
 */
#include "local/mod.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fennimar_utils/fs.hpp"
#include "local/tools/box_tools.hpp"
#include "local/tools/canvas_tools.hpp"
#include "local/tools/cloud_tools.hpp"
#include "local/tools/control_tools.hpp"
#include "local/tools/deliver_tools.hpp"
#include "local/tools/download_tool.hpp"
#include "local/tools/file_search_tools.hpp"
#include "local/tools/file_tools.hpp"
#include "local/tools/memory_tools.hpp"
#include "local/tools/pdf_tool.hpp"
#include "local/tools/router_tool.hpp"
#include "local/tools/routine_tools.hpp"
#include "local/tools/site_tools.hpp"
#include "local/tools/speech_vision_tools.hpp"
#include "local/tools/studio_tools.hpp"
#include "local/tools/task_tools.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/tools/vector_tools.hpp"
#include "local/tools/video_tools.hpp"
#include "local/tools/zip_tools.hpp"
#include "local/call.hpp"
#include "local/canvas.hpp"
#include "local/cloud.hpp"
#include "local/db.hpp"
#include "local/memory_review.hpp"
#include "local/outbox.hpp"
#include "local/room.hpp"
#include "local/routines.hpp"
#include "local/runtime/runtime.hpp"
#include "local/sync.hpp"
#include "local/workspace.hpp"
#include "native/native.hpp"

namespace velantrine::server::local {

StartupDeps builtin_deps() {
    return StartupDeps{
        .skills = skills::builtin(),
        .tasks =
            TaskStarters{
                .inbox_loop =
                    [](std::shared_ptr<LocalStore> store, std::shared_ptr<LocalRuntime> runtime) {
                        sync::spawn_inbox_loop(std::move(store), std::move(runtime));
                    },
                .room_loop = [](std::shared_ptr<LocalRuntime> runtime) { room::spawn_room_loop(std::move(runtime)); },
                .review_sweeper =
                    [](std::shared_ptr<LocalRuntime> runtime) { memory_review::spawn_review_sweeper(std::move(runtime)); },
                // On the executor the persona runtime's turns run on.
                .outbox_flusher =
                    [](std::shared_ptr<LocalStore> store) {
                        // The starter gets only the store, so it fetches the executor from the
                        // process-wide start-up. This works because init sets runtime_ before it
                        // calls the starters; with no runtime or no services there, no flusher is
                        // started.
                        const auto rt = process_startup().runtime();
                        if (const auto services = rt ? rt->services() : nullptr)
                            outbox::spawn_flusher(services->executor, std::move(store));
                    },
                .routine_scheduler =
                    [](std::shared_ptr<LocalStore> store, std::shared_ptr<LocalRuntime> runtime) {
                        routines::spawn_scheduler(std::move(store), std::move(runtime));
                    },
            },
    };
}

TurnServices process_turn_services(boost::asio::any_io_executor executor) {
    TurnServices services;
    services.executor = std::move(executor);
    services.cloud_get = [](std::string path) { return cloud::get_json(fennimar_utils::http::JsonKind::Personas, std::move(path)); };
    services.model_list = &tools::cloud_model_list;
    services.spawn_push = [](std::shared_ptr<LocalStore> pushed, std::string persona_id) {
        sync::spawn_push(std::move(pushed), std::move(persona_id));
    };
    services.spawn_compaction_review = &memory_review::spawn_compaction_review;
    // call::calls() is evaluated once, while the services are built, and the lambda keeps the
    // result for every later prompt.
    services.call_prompt_for = [calls = call::calls()](const std::string& persona_id, const std::string& session_id) {
        return calls->prompt_for(persona_id, session_id);
    };
    services.notify_message = [](nlohmann::json note) { native::notify_message(note); };
    services.window_focused = &native::window_focused;
    // Filled through this pointer first and handed over last: after the move the local pointer is
    // empty, so a new add_ call has to stand above it.
    auto catalogue = std::make_shared<tools::Catalogue>();
    tools::add_control_tools(*catalogue);
    tools::add_task_tools(*catalogue);
    tools::add_memory_tools(*catalogue);
    tools::add_canvas_tools(*catalogue);
    routine_tools::add_routine_tools(*catalogue);
    tools::add_cloud_tools(*catalogue);
    tools::add_router_tools(*catalogue);
    tools::add_site_tools(*catalogue);
    tools::add_file_tools(*catalogue);
    tools::add_video_tools(*catalogue);
    tools::add_studio_tools(*catalogue);
    tools::add_vector_tools(*catalogue);
    tools::add_deliver_tools(*catalogue);
    tools::add_file_search_tools(*catalogue);
    tools::add_box_tools(*catalogue);
    tools::add_speech_vision_tools(*catalogue);
    tools::add_zip_tools(*catalogue);
    tools::add_pdf_tool(*catalogue);
    tools::add_download_tool(*catalogue);
    services.catalogue = std::move(catalogue);
    return services;
}

Startup::Startup(StartupDeps deps) : deps_(std::move(deps)) {}

// The cell is null until init has set it. The shared_ptr is returned by copy, so a caller keeps
// the runtime alive on its own account.
std::shared_ptr<LocalRuntime> Startup::runtime() const {
    const auto* cell = runtime_.get();
    return cell ? *cell : nullptr;
}

boost::asio::awaitable<fennimar_utils::Status> Startup::init(std::uint16_t port, std::string data_dir) {
    // Of the cells, runtime_ is set last, so a call after a failed one goes through the folders
    // and the store again. After a success the new port and data_dir are ignored.
    if (runtime()) co_return fennimar_utils::Status{};

    const std::string persona_root = fmt::format("{}/local", data_dir);
    const std::string workspaces_root = fmt::format("{}/workspaces", persona_root);
    const std::string blobs_root = fmt::format("{}/blobs", persona_root);
    // The root stands first because the other two lie inside it: when it cannot be made, the error
    // carries the root's context and not that of a subfolder.
    const std::pair<const std::string*, const char*> folders[] = {
        {&persona_root, "creating local persona root"},
        {&workspaces_root, "creating local workspaces"},
        {&blobs_root, "creating local blobs"},
    };
    for (const auto& [folder, context] : folders)
        if (auto made = fennimar_utils::fs::ensure_dir(*folder); !made)
            co_return std::unexpected(fennimar_utils::extend_err(std::move(made.error()), context));

    // What a killed server left: temp files of moves and writes (by their
    // reserved name only), and the scratch folders of fetches, uploads and the
    // media tools.
    for (const std::string* root : {&workspaces_root, &blobs_root})
        if (const auto removed = fennimar_utils::fs::remove_stale_temp_files_below(*root))
            spdlog::info("Removed {} stale temp files below {}", removed, *root);
    // With the error_code overload a missing temp directory gives an empty path instead of an
    // exception; the loop below then skips the entries that use it.
    std::error_code no_tmp;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(no_tmp);
    // Scratch folders are looked for beside the workspaces and not in them, so a persona folder
    // named like a scratch folder is out of reach. For data/local/workspaces the parent is
    // data/local.
    const std::filesystem::path beside = scratch_parent(workspaces_root);
    const std::pair<std::filesystem::path, const char*> scratch[] = {
        {beside, ".incoming"}, {beside, ".upload"}, {tmp, "vtn-upload"},
        {tmp, "vtn-video-watch"}, {tmp, "vtn-box-video"}, {tmp, "vtn-stitch"},
    };
    for (const auto& [parent, prefix] : scratch) {
        if (parent.empty()) continue;
        std::uintmax_t bytes = 0;
        if (const auto removed = fennimar_utils::fs::remove_stale_scratch_dirs(parent, prefix, &bytes))
            spdlog::info("Removed {} stale {} folders ({} bytes) from {}", removed, prefix, bytes, parent.string());
    }

    FU_CO_TRY(std::shared_ptr<LocalStore> store, co_await LocalStore::open(fmt::format("{}/local.db", persona_root)));
    const std::string base_url = fmt::format("http://127.0.0.1:{}", port);
    // Set only once the store is open, so a start that failed on a folder or on the store leaves
    // base_url() null.
    base_url_.set(base_url);

    // These three only warn on failure, since personas can run without a complete skill set. The
    // restore comes last because it works from the skill lists that the first two may have
    // changed.
    if (auto migrated = co_await skills::migrate_existing(store, workspaces_root, blobs_root, deps_.skills); !migrated)
        spdlog::warn("local persona skill migration: {}", migrated.error().to_string());
    if (auto topped = co_await skills::top_up_catalog(store, workspaces_root, blobs_root, deps_.skills); !topped)
        spdlog::warn("local persona skill top-up: {}", topped.error().to_string());
    if (auto restored = co_await skills::restore_missing(store, workspaces_root, blobs_root, deps_.skills); !restored)
        spdlog::warn("local persona skill restore: {}", restored.error().to_string());

    auto runtime = std::make_shared<LocalRuntime>(store, base_url, workspaces_root, blobs_root);
    // The services take the executor this coroutine runs on, so turns and the outbox flusher share
    // it with the caller of init.
    runtime->set_services(process_turn_services(co_await boost::asio::this_coro::executor));
    blobs_root_.set(std::filesystem::path(blobs_root));

    // Canvases of the older per-persona form go at every start.
    if (auto personas = co_await store->all_personas()) {
        const auto* cell = blobs_root_.get();
        // Named: g++ 12 destroys such a temporary twice inside co_await.
        const std::optional<std::filesystem::path> blobs = cell ? std::optional(*cell) : std::nullopt;
        // One persona at a time, and before runtime_ is set, so no background task has started
        // yet. If the personas cannot be read, the clearing is skipped and the start goes on.
        for (auto& persona : *personas) co_await canvas::clear_legacy_canvas(store, std::move(persona), blobs);
    }

    // Must come before the starters: the built-in outbox starter asks process_startup() for the
    // runtime and would find none, starting nothing. From here on the check at the top of init
    // turns further calls away.
    runtime_.set(runtime);
    deps_.tasks.inbox_loop(store, runtime);
    deps_.tasks.room_loop(runtime);
    deps_.tasks.review_sweeper(runtime);
    deps_.tasks.outbox_flusher(store);
    deps_.tasks.routine_scheduler(store, runtime);
    spdlog::info("local persona runtime initialised");
    co_return fennimar_utils::Status{};
}

Startup& process_startup() {
    // Built at the first call, by one thread even if several arrive together. The outbox starter
    // calls back into this function, but only when it is run, long after this initialisation has
    // finished.
    static Startup startup(builtin_deps());
    return startup;
}

boost::asio::awaitable<fennimar_utils::Status> init(std::uint16_t port, std::string data_dir) {
    // Not a coroutine itself: it hands back the inner awaitable, whose frame owns data_dir because
    // the member takes it by value.
    return process_startup().init(port, std::move(data_dir));
}

}  // namespace velantrine::server::local
