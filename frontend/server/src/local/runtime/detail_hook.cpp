/*
 * Records what a file holds just before a tool call changes it. A call passes a chain of checks on
 * store, tool name, call id, arguments and path, and one that fails a check goes on without a row.
 * For the others the file is read below root_, and one JSON row, with the path as the call gave
 * it, goes to the store.
 */
#include "local/runtime/detail_hook.hpp"

#include <spdlog/spdlog.h>

#include <optional>
#include <string>

#include "fennimar_utils/json.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/runtime/files.hpp"
#include "local/db.hpp"

namespace velantrine::server::local {

namespace asio = boost::asio;
using nlohmann::json;

DetailHook::DetailHook(std::string persona_id, std::string session_id, std::filesystem::path root,
                       std::shared_ptr<LocalStore> store)
    : persona_id_(std::move(persona_id)), session_id_(std::move(session_id)), root_(std::move(root)),
      store_(std::move(store)) {}

asio::awaitable<void> DetailHook::before_dispatch(const agent::ToolCall& call) {
    if ((call.name != "file_write" && call.name != "file_edit") || call.id.empty() || !store_) co_return;
    auto arguments = fennimar_utils::json::parse_json(call.arguments);
    if (!arguments || !arguments->is_object()) co_return;
    const auto path = arguments->find("path");
    if (path == arguments->end() || !path->is_string()) co_return;
    std::string_view relative = path->get_ref<const std::string&>();
    while (relative.starts_with("./")) relative.remove_prefix(2);
    const std::filesystem::path rel(relative);
    // Tested after the leading pairs are gone, since ".//etc/x" is relative before that and
    // "/etc/x" after it.
    if (rel.is_absolute()) co_return;
    // Compares whole components, so a name like a..b.txt is accepted.
    for (const auto& part : rel)
        if (part == "..") co_return;

    // Missing is a new file; a file that could not be read is no new file,
    // only one whose before-image is not available.
    const auto read = read_for_change(root_, relative, kMaxBeforeImage);
    // Text gives a before-image, an empty optional a new file, and a failed read neither of them.
    std::optional<std::string> before = read ? *read : std::nullopt;
    const bool new_file = read && !*read;
    // JSON text has to be UTF-8, so other bytes are dropped; new_file is already settled and stays
    // false.
    if (before && !fennimar_utils::utf8::valid(*before)) before.reset();
    json detail{{"id", call.id},
                {"persona_id", persona_id_},
                {"session_id", session_id_},
                {"tool_name", call.name},
                {"path", *path},
                {"operation", call.name == "file_write" ? "write" : "edit"},
                {"new_file", new_file},
                {"preimage_available", before.has_value()},
                {"before", before ? json(*before) : json(nullptr)}};
    // Best effort: the tool's answer does not wait on it, but a loss is told.
    if (auto stored = co_await store_->put_tool_detail(detail); !stored)
        spdlog::warn("tool detail of {} in session {}: {}", call.id, session_id_, stored.error().to_string());
}

}  // namespace velantrine::server::local
