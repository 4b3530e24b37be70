/*
 * Answers a capability request with a JSON object that names the program, its build and platform,
 * and the features it offers. handle() calls features() for each request, so the list follows the
 * provider specs and the watch check of that moment, and nothing is cached here.
 */
#include "caps.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "fennimar_utils/build_info.hpp"
#include "platform.hpp"
#include "provider/build.hpp"
#include "watch/start.hpp"

namespace velantrine::server::caps {

std::vector<std::string> features() {
    using provider::engine::Modality;
    // A mining feature is listed when this platform offers a model of its
    // modality (a runtime built for it, or one the user named).
    const std::vector<provider::engine::EngineSpec> specs = provider::build_hostable_specs();
    // Scans the specs fetched once above, so the table lookups below share one snapshot.
    const auto offered = [&](Modality modality) {
        return std::any_of(specs.begin(), specs.end(), [&](const auto& spec) { return spec.modality == modality; });
    };
    // An entry without a modality is listed unconditionally; the others need a matching spec. Row
    // order is output order.
    const std::pair<const char*, std::optional<Modality>> table[] = {
        {"local_wallet", std::nullopt},        {"mining", std::nullopt},
        {"tts_mining", Modality::Tts},         {"stt_mining", Modality::Stt},
        {"provider", std::nullopt},            {"image_mining", Modality::Image},
        {"video_mining", Modality::Video},     {"chat_mining", Modality::Chat},
        {"music_mining", Modality::Music},     {"decision_mining", Modality::Decision},
    };
    // Not in this build: system_notifications, local_vm, box_local,
    // box_control and box_image.
    std::vector<std::string> out;
    // With specs of modality Tts alone, this yields local_wallet, mining, tts_mining, provider.
    for (const auto& [name, modality] : table)
        if (!modality || offered(*modality)) out.emplace_back(name);
    // Appended last, since it depends on the watch module and not on a modality.
    if (watch::available()) out.emplace_back("watch");
    return out;
}

boost::asio::awaitable<net::Response> handle(Call&) {
    co_return net::Response::json(200, nlohmann::json{
                                           {"app", "velantrine"},
                                           {"build", fennimar_utils::build_info::kBuildId},
                                           {"features", features()},
                                           {"native", true},
                                           {"platform", os_name()},
                                           {"version", fennimar_utils::build_info::kVersion},
                                       });
}

}  // namespace velantrine::server::caps
