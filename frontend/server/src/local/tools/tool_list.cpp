#include "local/tools/tool_list.hpp"

#include <algorithm>
#include <array>

#include "fennimar_utils/persona/policy.hpp"
#include "local/tools/gate.hpp"

namespace velantrine::server::local::tools {

namespace policy = fennimar_utils::persona::policy;
using nlohmann::json;
using B = Builder;

namespace {

constexpr std::array<Row, 103> kRows = {{
    {"switch_workspace", B::Own}, {"copy_file_to_workspace", B::Own}, {"copy_dir_to_workspace", B::Own},
    {"file_read", B::Own}, {"file_write", B::Own}, {"file_edit", B::Own}, {"file_list", B::Own},
    {"file_delete", B::Own}, {"file_mkdir", B::Own}, {"web_fetch", B::Cloud}, {"memory", B::Own},
    {"web_search", B::Cloud}, {"news_list", B::Cloud}, {"news_categories", B::Cloud}, {"news_subscribe", B::Cloud},
    {"news_unsubscribe", B::Cloud}, {"speak", B::Own}, {"image_view", B::Own}, {"audio_transcribe", B::Own},
    {"studio_generate_image", B::Own}, {"studio_generate_video", B::Own}, {"studio_generate_music", B::Own},
    {"box_list", B::Own}, {"box_state", B::Own}, {"box_screenshot", B::Own}, {"box_click", B::Own},
    {"box_type", B::Own}, {"box_key", B::Own}, {"box_scroll", B::Own}, {"box_shell", B::Own},
    {"box_drag", B::BoxAction}, {"box_record", B::BoxAction}, {"box_record_stop", B::Own}, {"box_mcp", B::Own},
    {"box_file_write", B::BoxAction}, {"box_file_list", B::BoxAction}, {"box_file_mkdir", B::BoxAction},
    {"box_file_delete", B::BoxAction}, {"box_file_mv", B::BoxAction}, {"box_file_cp", B::BoxAction},
    {"box_file_cpdir", B::BoxAction}, {"box_file_edit", B::BoxAction}, {"box_file_glob", B::BoxAction},
    {"box_file_grep", B::BoxAction}, {"box_file_read", B::BoxFsRead}, {"box_image_view", B::Own},
    {"box_audio_transcribe", B::Own}, {"box_scp", B::Own}, {"studio_extract_video", B::Own},
    {"studio_convert_video_to_audio", B::Own}, {"studio_video_stitch", B::Own}, {"box_pdf_read", B::Own},
    {"box_image_info", B::Own}, {"box_video_info", B::Own}, {"box_set_working_dir", B::Own},
    {"studio_vectors_video", B::Vector}, {"studio_vectors_gif", B::Vector}, {"studio_vectors_frame", B::Own},
    {"box_rsync", B::Own}, {"box_video_watch", B::Own}, {"tasks_write", B::Own}, {"task_list", B::Own},
    {"wait", B::Own}, {"get_current_time", B::Own}, {"send_file", B::Own}, {"canvas_show", B::Own},
    {"canvas_clear", B::Own}, {"load_skill", B::Own}, {"memory_search", B::Own}, {"file_mv", B::Own},
    {"file_cp", B::Own}, {"file_cpdir", B::Own}, {"file_glob", B::Own}, {"file_grep", B::Own},
    {"zip_archive", B::Own}, {"zip_extract", B::Own}, {"pdf_read", B::Own}, {"web_download", B::Own},
    {"image_info", B::Own}, {"video_info", B::Own}, {"studio_list_image_models", B::Own},
    {"studio_list_video_models", B::Own}, {"studio_list_music_models", B::Own}, {"studio_get_job", B::Own},
    {"mining_router", B::Own}, {"site_host", B::Own}, {"site_unhost", B::Cloud}, {"site_list", B::Cloud},
    {"send_inline_site", B::Cloud}, {"domain_reserve", B::Cloud}, {"domain_unreserve", B::Cloud},
    {"domain_list", B::Cloud}, {"list_contacts", B::Cloud}, {"list_groups", B::Cloud},
    {"get_contact_messages", B::Cloud}, {"get_group_messages", B::Cloud}, {"message_group", B::Cloud},
    {"message_contact", B::Own}, {"artifacts_create", B::Own}, {"video_watch", B::Own},
    {"studio_video_audio", B::Own}, {"respond", B::Own}, {"done", B::Own},
}};

std::vector<std::string> installed_skills(const json& persona) {
    std::vector<std::string> out;
    if (!persona.is_object()) return out;
    const auto list = persona.find("installed_platform_skills");
    if (list == persona.end() || !list->is_array()) return out;
    for (const auto& item : *list)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

bool kept(std::string_view name, bool simple_chat, bool plan_mode, const std::vector<std::string>& skills) {
    if (simple_chat && !policy::chat_allowed(name)) return false;
    if (plan_mode && !policy::plan_allowed(name)) return false;
    if (const auto skill = policy::required_skill(name))
        return std::find(skills.begin(), skills.end(), *skill) != skills.end();
    return true;
}

}  // namespace

std::span<const Row> registry_rows() { return kRows; }

fennimar_utils::Result<std::vector<agent::Tool>> build_tools(const Catalogue& catalogue, ToolContext context) {
    std::vector<agent::Tool> tools;
    if (catalogue.routine_tools) {
        FU_TRY(auto routine, catalogue.routine_tools(context));
        tools = std::move(routine);
    }
    const bool in_room = context.conversation_id.has_value();
    context.group_flag = std::make_shared<std::atomic<bool>>(in_room && context.group_selected);
    if (in_room) context.workspace = context.workspace.with_group(*context.conversation_id, context.group_flag);
    for (const auto& row : kRows) {
        if (row.name == "switch_workspace" && !in_room) continue;
        const auto maker = catalogue.makers.find(std::string(row.name));
        if (maker == catalogue.makers.end()) continue;
        agent::Tool tool = maker->second(context);
        if (tool.name.empty()) return std::unexpected(fennimar_utils::NetError::from_text("tool name: the name is empty"));
        tools.push_back(std::move(tool));
    }

    const bool simple_chat = context.persona.is_object() && context.persona.value("is_simple_chat", json()) == true;
    const auto skills = installed_skills(context.persona);
    std::erase_if(tools, [&](const agent::Tool& tool) { return !kept(tool.name, simple_chat, context.plan_mode, skills); });
    return gate_tools(std::move(tools), context.runtime, context.workspace.persona_id(), context.session_id);
}

}  // namespace velantrine::server::local::tools
