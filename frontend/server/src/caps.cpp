#include "caps.hpp"

#include "fennimar_utils/build_info.hpp"
#include "platform.hpp"

namespace velantrine::server::caps {

std::vector<std::string> features() {
    // The full order, as subsystems join: local_wallet, mining, tts_mining,
    // stt_mining, provider, image_mining, video_mining, chat_mining,
    // music_mining, decision_mining, watch, system_notifications, local_vm,
    // box_local, box_control, box_image. Only what this build really offers is listed.
    std::vector<std::string> out;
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
