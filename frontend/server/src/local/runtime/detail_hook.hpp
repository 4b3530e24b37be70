// Before a file_write or file_edit call runs, keeps what the file held so the
// page can show the change: one tool-detail row per call id. It never changes
// or stops the call, and its failures stay inside it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "local/agent.hpp"

namespace velantrine::server::local {

class LocalStore;

class DetailHook final : public agent::DispatchHook {
public:
    // Larger files are recorded without their content.
    static constexpr std::size_t kMaxBeforeImage = 1 << 20;

    DetailHook(std::string persona_id, std::string session_id, std::filesystem::path root,
               std::shared_ptr<LocalStore> store);

    boost::asio::awaitable<void> before_dispatch(const agent::ToolCall& call) override;

private:
    std::string persona_id_;
    std::string session_id_;
    std::filesystem::path root_;  // the persona's own folder
    std::shared_ptr<LocalStore> store_;
};

}  // namespace velantrine::server::local
