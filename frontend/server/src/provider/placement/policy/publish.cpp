#include "provider/placement/policy/publish.hpp"

#include <exception>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "provider/placement/policy/builtin.hpp"
#include "provider/placement/policy/config.hpp"

namespace velantrine::server::provider::placement::policy {

using fennimar_utils::err;
using fennimar_utils::fail;

boost::asio::awaitable<Result<RouterConfig>> persist_policy(RouterConfig config, std::filesystem::path path,
                                                            PolicyPost post) {
    RouterConfig published = config;
    std::erase_if(published.presets, [](const auto& entry) { return is_builtin(entry.first); });
    nlohmann::ordered_json body;
    try {
        body = published;
    } catch (const std::exception& e) {
        co_return err(e.what());
    }

    auto request = post(std::move(body));
    Result<std::uint16_t> status = co_await std::move(request);
    if (!status) co_return fail(std::move(status.error()));
    if (*status < 200 || *status > 299) co_return err(fmt::format("POST /api/mining/policy -> HTTP {}", *status));

    RouterConfig stored = std::move(config).with_builtins();
    if (auto saved = save_config(path, stored); !saved)
        spdlog::warn("the backend took the mining policy but saving it failed: {}", saved.error().to_string());
    co_return stored;
}

std::optional<RouterConfig> adopt_backend_policy(const nlohmann::json& policy, const std::filesystem::path& path) {
    auto config = RouterConfig::deserialize(policy);
    if (!config) return std::nullopt;
    RouterConfig merged = std::move(*config).with_builtins();
    (void)save_config(path, merged);  // the backend's copy still wins in memory
    return merged;
}

}  // namespace velantrine::server::provider::placement::policy
