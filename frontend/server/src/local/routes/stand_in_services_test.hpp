// Route services that reach nothing beyond the test: pushes, reviews, call
// stops and canvas deletions do nothing, no box is known, turns and
// compaction are refused, every model has the default context and takes
// images, and no audio is heard. Tests replace what they look at.
#pragma once

#include "local/routes/common.hpp"
#include "local/tools/tool_helpers.hpp"

namespace velantrine::server::local::routes::testing {

inline Services stand_in_services() {
    return Services{
        .spawn_push = [](std::shared_ptr<LocalStore>, std::string) {},
        .stop_call = [](std::string, std::string) {},
        .stop_persona_calls = [](std::string) {},
        .delete_session_canvas = [](std::shared_ptr<LocalStore>, std::string, std::string) -> asio::awaitable<void> {
            co_return;
        },
        .spawn_compaction_review = [](std::string, std::string, std::optional<std::uint64_t>, std::string,
                                      std::string) {},
        .local_box_views = []() -> std::optional<std::vector<Json>> { return std::nullopt; },
        .continue_turn = [](std::shared_ptr<LocalRuntime>, Json, std::string) -> asio::awaitable<fennimar_utils::Status> {
            co_return fennimar_utils::err("persona turns are not available");
        },
        .compact_session = [](std::shared_ptr<LocalRuntime>, std::string, Json,
                              Json&) -> asio::awaitable<fennimar_utils::Result<bool>> {
            co_return fennimar_utils::err("context compaction is not available");
        },
        .model_context_length = [](std::string) -> asio::awaitable<std::uint64_t> {
            co_return tools::kDefaultContextLength;
        },
        .model_supports_image = [](std::string) -> asio::awaitable<bool> { co_return true; },
        .transcribe = [](std::string, std::string, std::string) -> asio::awaitable<std::optional<std::string>> {
            co_return std::nullopt;
        },
        .send_message = [](std::shared_ptr<LocalRuntime>, Json, std::string, std::string,
                           std::vector<Json>) -> fennimar_utils::Result<std::string> {
            return fennimar_utils::err("persona turns are not available");
        },
    };
}

}  // namespace velantrine::server::local::routes::testing
