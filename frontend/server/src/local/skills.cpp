#include "local/skills.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>
#include <tuple>

#include "backend/client.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/file_name.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/json.hpp"
#include "local/db.hpp"
#include "local/runtime/files.hpp"
#include "local/workspace.hpp"

namespace velantrine::server::local::skills {

namespace asio = boost::asio;
using fennimar_utils::Status;

const std::string_view kMemoryTemplate =
    "# Memory\n"
    "\n"
    "## User\n"
    "[What you know about the user: their name, interests, recurring topics]\n"
    "\n"
    "## Relationship\n"
    "[Current tone, emotional state, notable moments in your history together]\n"
    "\n"
    "## Ongoing\n"
    "[Open threads, unresolved topics, things to follow up on]\n";

namespace {

constexpr const char* kSeededKey = "skills_seeded_v1";
constexpr const char* kTopupKey = "skills_topup_ids";

const std::string* text_id(const Doc& doc) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find("id");
    return it != doc.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool is_simple_chat(const Doc& doc) {
    if (!doc.is_object()) return false;
    auto it = doc.find("is_simple_chat");
    return it != doc.end() && it->is_boolean() && it->get<bool>();
}

// The text elements of `installed_platform_skills`, in order.
std::vector<std::string> installed_skills(const Doc& doc) {
    std::vector<std::string> out;
    if (!doc.is_object()) return out;
    auto it = doc.find("installed_platform_skills");
    if (it == doc.end() || !it->is_array()) return out;
    for (const auto& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// Persona ids become folder names: one that is not exactly one entry of the
// workspace root is left alone.
bool usable_id(const std::string& id, std::string_view pass) {
    if (fennimar_utils::file_name::usable(id)) return true;
    spdlog::warn("{} skips persona {:?}: its id is not a safe folder name", pass, id);
    return false;
}

// A missing setting, or one that is not a JSON array of texts, is empty.
std::vector<std::string> offered_ids(const std::optional<std::string>& value) {
    if (!value) return {};
    auto parsed = fennimar_utils::json::parse_json(*value);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& e : *parsed) {
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

Deps builtin() {
    namespace catalogue = fennimar_utils::persona::skills;
    return Deps{
        .catalogue =
            Catalogue{
                .by_id = [](std::string_view id) -> std::optional<PlatformSkill> {
                    const auto* record = catalogue::platform_skill_by_id(id);
                    if (!record) return std::nullopt;
                    return PlatformSkill{std::string(record->id), std::string(record->name),
                                         std::string(record->description), std::string(record->body)};
                },
                .defaults = [] { return catalogue::default_installed_platform_skills(); },
                .chat_defaults = [] { return catalogue::default_chat_installed_platform_skills(); },
            },
        .install = [](const Workspace& workspace, const PlatformSkill& skill) -> asio::awaitable<Status> {
            const auto* record = catalogue::platform_skill_by_id(skill.id);
            if (!record) co_return fennimar_utils::err(fmt::format("unknown platform skill {}", skill.id));
            co_return co_await install(workspace, *record);
        },
        .present = [](const Workspace& workspace, const PlatformSkill& skill) -> asio::awaitable<bool> {
            const auto* record = catalogue::platform_skill_by_id(skill.id);
            co_return !record || co_await on_disk(workspace, *record);
        },
    };
}

std::string static_base() { return backend::native_backend_url(); }

namespace {

// The workspace path, text and type of each file a skill installs, in order.
std::vector<std::tuple<std::string, std::string, std::string>> skill_files(
    const fennimar_utils::persona::skills::PlatformSkill& skill) {
    std::vector<std::tuple<std::string, std::string, std::string>> files;
    const std::string folder = fmt::format(".agent/skills/{}/", skill.id);
    files.emplace_back(folder + "SKILL.md", std::string(skill.body), "text/markdown");
    for (const auto& file : skill.files)
        files.emplace_back(folder + std::string(file.path), std::string(file.text), "text/plain");
    if (auto manifest = fennimar_utils::persona::skills::assets_manifest(skill, static_base()))
        files.emplace_back(folder + "ASSETS.md", std::move(*manifest), "text/markdown");
    return files;
}

}  // namespace

asio::awaitable<bool> on_disk(const Workspace& workspace, const fennimar_utils::persona::skills::PlatformSkill& skill) {
    std::vector<std::string> paths;
    for (auto& [path, text, mime] : skill_files(skill)) paths.push_back(std::move(path));
    auto look = [root = workspace.root(), paths = std::move(paths)] {
        return std::ranges::all_of(paths, [&](const std::string& path) {
            const auto file = resolve_inside(root, path);
            std::error_code ec;
            return file && std::filesystem::is_regular_file(*file, ec);
        });
    };
    co_return co_await fennimar_utils::async::run_blocking(std::move(look));
}

asio::awaitable<Status> install(const Workspace& workspace, const fennimar_utils::persona::skills::PlatformSkill& skill) {
    // Copied before the first suspension: the record lives in static storage,
    // but the texts handed to write() must be owned.
    auto files = skill_files(skill);
    for (auto& [path, text, mime] : files) {
        auto written = co_await workspace.write(path, std::move(text), std::move(mime));
        if (!written)
            co_return fennimar_utils::fail(fennimar_utils::NetError::from_text(
                fmt::format("write skill {}: {}", path, written.error().message)));
    }
    co_return Status{};
}

asio::awaitable<Status> uninstall(const Workspace& workspace, std::string skill_id) {
    const std::string prefix = fmt::format(".agent/skills/{}/", skill_id);
    FU_CO_TRY(auto artifacts, co_await workspace.store()->list_artifacts(workspace.persona_id()));
    for (const auto& row : artifacts) {
        if (!row.is_object()) continue;
        const auto path = row.find("path");
        const auto id = row.find("id");
        if (path == row.end() || !path->is_string() || !path->get_ref<const std::string&>().starts_with(prefix))
            continue;
        if (id == row.end() || !id->is_string()) continue;
        if (auto gone = co_await workspace.store()->delete_artifact(id->get<std::string>()); !gone)
            co_return fennimar_utils::fail(fennimar_utils::NetError::from_text(
                fmt::format("delete local artifact: {}", gone.error().message.value_or(""))));
        // The stored file name goes through the workspace's path rules; one
        // they refuse removes nothing.
        const auto hash = row.find("blob_hash");
        if (hash == row.end() || !hash->is_string() || hash->get_ref<const std::string&>().empty()) continue;
        auto target = workspace.resolve(hash->get<std::string>());
        if (!target) continue;
        auto remove = [root = workspace.root(), target = std::move(*target)] { remove_inside(root, target); };
        co_await fennimar_utils::async::run_blocking(std::move(remove));
    }
    co_return Status{};
}

Entries list_entries(const std::vector<std::string>& installed) {
    Entries out;
    for (const auto& skill : fennimar_utils::persona::skills::catalogue()) {
        nlohmann::json entry{{"id", skill.id}, {"name", skill.name}, {"description", skill.description}};
        if (contains(installed, std::string(skill.id))) out.installed.push_back(std::move(entry));
        else out.available.push_back(std::move(entry));
    }
    return out;
}

asio::awaitable<void> write_memory_template(const Workspace& workspace) {
    auto look = [path = workspace.root() / "memory.md"] {
        std::error_code ec;
        return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
    };
    const bool exists = co_await fennimar_utils::async::run_blocking(std::move(look));
    if (!exists) (void)co_await workspace.write("memory.md", std::string(kMemoryTemplate), "text/markdown");
}

asio::awaitable<Status> seed_defaults(const Workspace& workspace, std::string persona_id, bool is_simple_chat,
                                      const Deps& deps) {
    if (!is_simple_chat) co_await write_memory_template(workspace);
    const auto list = is_simple_chat ? deps.catalogue.chat_defaults() : deps.catalogue.defaults();
    for (const auto& id : list) {
        auto skill = deps.catalogue.by_id(id);
        if (!skill) continue;
        FU_CO_CHECK(co_await deps.install(workspace, *skill));
    }
    Doc members{{"installed_platform_skills", list}};
    (void)co_await workspace.store()->update_persona(persona_id, std::move(members));
    co_return Status{};
}

asio::awaitable<Status> migrate_existing(std::shared_ptr<LocalStore> store, std::filesystem::path workspaces_root,
                                         std::filesystem::path blobs_root, const Deps& deps) {
    FU_CO_TRY(auto seeded, co_await store->get_setting(kSeededKey));
    if (seeded) co_return Status{};
    FU_CO_TRY(auto personas, co_await store->all_personas());
    for (const auto& doc : personas) {
        const std::string* id = text_id(doc);
        if (!id || !installed_skills(doc).empty()) continue;
        if (!usable_id(*id, "skill seeding")) continue;
        Workspace workspace(store, *id, workspaces_root, blobs_root);
        if (auto seeded_one = co_await seed_defaults(workspace, *id, is_simple_chat(doc), deps); !seeded_one)
            spdlog::warn("seed skills for {}: {}", *id, seeded_one.error().to_string());
    }
    co_return co_await store->set_setting(kSeededKey, "1");
}

asio::awaitable<Status> restore_missing(std::shared_ptr<LocalStore> store, std::filesystem::path workspaces_root,
                                        std::filesystem::path blobs_root, const Deps& deps) {
    FU_CO_TRY(auto personas, co_await store->all_personas());
    for (const auto& doc : personas) {
        const std::string* id = text_id(doc);
        if (!id || !usable_id(*id, "skill restore")) continue;
        Workspace workspace(store, *id, workspaces_root, blobs_root);
        if (!is_simple_chat(doc)) co_await write_memory_template(workspace);
        for (const auto& skill_id : installed_skills(doc)) {
            auto skill = deps.catalogue.by_id(skill_id);
            if (!skill || co_await deps.present(workspace, *skill)) continue;
            if (auto done = co_await deps.install(workspace, *skill); !done)
                spdlog::warn("skill restore {}: install {}: {}", *id, skill_id, done.error().to_string());
        }
    }
    co_return Status{};
}

asio::awaitable<Status> top_up_catalog(std::shared_ptr<LocalStore> store, std::filesystem::path workspaces_root,
                                       std::filesystem::path blobs_root, const Deps& deps) {
    FU_CO_TRY(auto stored, co_await store->get_setting(kTopupKey));
    auto offered = offered_ids(stored);
    std::vector<std::string> fresh;
    for (auto& id : deps.catalogue.defaults())
        if (!contains(offered, id)) fresh.push_back(std::move(id));
    if (fresh.empty()) co_return Status{};

    FU_CO_TRY(auto personas, co_await store->all_personas());
    for (const auto& doc : personas) {
        const std::string* id = text_id(doc);
        if (!id || is_simple_chat(doc)) continue;
        if (!usable_id(*id, "skill top-up")) continue;
        auto installed = installed_skills(doc);
        bool changed = false;
        Workspace workspace(store, *id, workspaces_root, blobs_root);
        for (const auto& skill_id : fresh) {
            if (contains(installed, skill_id)) continue;
            auto skill = deps.catalogue.by_id(skill_id);
            if (!skill) continue;
            if (auto done = co_await deps.install(workspace, *skill); !done) {
                spdlog::warn("skill top-up {}: install {}: {}", *id, skill_id, done.error().to_string());
                continue;
            }
            installed.push_back(skill_id);
            changed = true;
        }
        if (changed) {
            Doc members{{"installed_platform_skills", installed}};
            (void)co_await store->update_persona(*id, std::move(members));
        }
    }
    offered.insert(offered.end(), fresh.begin(), fresh.end());
    co_return co_await store->set_setting(kTopupKey, Doc(offered).dump());
}

}  // namespace velantrine::server::local::skills
