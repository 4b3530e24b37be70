/*
 * Answers, by tool name, whether a tool may be used in simple chat or in plan mode, which skill it
 * needs, and whether it is subject to permission. The answers come from constant tables of names,
 * and three of those lists and the skill gates also get a lookup index computed at compile time.
 * The list functions at the end combine the tables: they walk one list and drop what the chat rule
 * or a skill that is not installed rules out. Nothing here changes at run time, so there is no
 * state to set up or lock.
 */
#include "fennimar_utils/persona/policy.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace fennimar_utils::persona::policy {
namespace {

using std::string_view_literals::operator""sv;

// A macro because the same names are pasted into several arrays, where a name added here reaches
// each of them. It must not end with a comma, since the place of use supplies the separators.
#define VTN_STUDIO_TOOLS                                                                                         \
    "studio_list_image_models"sv, "studio_list_video_models"sv, "studio_list_music_models"sv, "studio_get_job"sv, \
        "studio_generate_image"sv, "studio_generate_video"sv, "studio_generate_music"sv,                         \
        "studio_convert_video_to_audio"sv, "studio_vectors_video"sv, "studio_vectors_gif"sv,                      \
        "studio_vectors_frame"sv, "studio_video_stitch"sv, "studio_video_audio"sv, "studio_extract_video"sv
#define VTN_BOX_TOOLS                                                                                              \
    "box_list"sv, "box_state"sv, "box_screenshot"sv, "box_click"sv, "box_type"sv, "box_key"sv, "box_scroll"sv,     \
        "box_drag"sv, "box_shell"sv, "box_mcp"sv, "box_record"sv, "box_record_stop"sv, "box_scp"sv, "box_rsync"sv, \
        "box_set_working_dir"sv, "box_file_read"sv, "box_file_write"sv, "box_file_edit"sv, "box_file_list"sv,     \
        "box_file_glob"sv, "box_file_grep"sv, "box_file_mkdir"sv, "box_file_mv"sv, "box_file_cp"sv,               \
        "box_file_cpdir"sv, "box_file_delete"sv, "box_pdf_read"sv, "box_image_view"sv, "box_image_info"sv,        \
        "box_video_info"sv, "box_video_watch"sv, "box_audio_transcribe"sv

// A deny list: a name that is not here, even an unknown one, is allowed in simple chat. A new tool
// that must stay out has to be added.
constexpr std::array kChatDenied = {
    "file_write"sv, "file_edit"sv, "file_mkdir"sv, "file_mv"sv, "file_cp"sv, "file_cpdir"sv, "file_delete"sv,
    "zip_archive"sv, "zip_extract"sv, "switch_workspace"sv, "copy_file_to_workspace"sv, "copy_dir_to_workspace"sv,
    "artifacts_create"sv, "memory"sv, "memory_search"sv, "canvas_show"sv, "canvas_clear"sv, "routine_list"sv,
    "routine_create"sv, "routine_update"sv, "routine_delete"sv, "routine_run"sv, "list_contacts"sv, "list_groups"sv,
    "get_contact_messages"sv, "get_group_messages"sv, "message_contact"sv, "message_group"sv, "domain_list"sv,
    "domain_reserve"sv, "domain_unreserve"sv, "site_list"sv, "site_host"sv, "site_unhost"sv, "send_inline_site"sv,
    VTN_STUDIO_TOOLS, "mining_router"sv, VTN_BOX_TOOLS};

// The opposite default to the chat list: a tool missing here is refused in plan mode. Being listed
// does not lift the permission rule, as "web_search" is in both this list and the approval list.
constexpr std::array kPlanAllowed = {
    "respond"sv, "done"sv, "tasks_write"sv, "task_list"sv, "wait"sv, "get_current_time"sv, "load_skill"sv,
    "file_read"sv, "file_list"sv, "file_glob"sv, "file_grep"sv, "pdf_read"sv, "image_view"sv, "video_watch"sv,
    "image_info"sv, "video_info"sv, "audio_transcribe"sv, "switch_workspace"sv, "memory_search"sv, "web_search"sv,
    "web_fetch"sv, "speak"sv, "send_file"sv, "send_inline_site"sv, "canvas_show"sv, "list_subagents"sv,
    "get_subagent_conversation"sv, "news_list"sv, "news_categories"sv, "domain_list"sv, "site_list"sv,
    "studio_list_image_models"sv, "studio_list_video_models"sv, "studio_list_music_models"sv, "studio_get_job"sv,
    "mining_router"sv, "box_list"sv, "box_state"sv, "box_screenshot"sv, "box_mcp"sv, "box_file_read"sv,
    "box_file_list"sv, "box_file_glob"sv, "box_file_grep"sv, "box_pdf_read"sv, "box_image_view"sv,
    "box_video_watch"sv, "box_image_info"sv, "box_video_info"sv, "box_audio_transcribe"sv, "list_contacts"sv,
    "list_groups"sv, "get_contact_messages"sv, "get_group_messages"sv};

// Studio and box tools are spelled out again because only some of them belong here. A name added
// to the two macros above does not reach this list by itself.
#define VTN_APPROVAL_TOOLS                                                                                         \
    "web_search"sv, "web_fetch"sv, "web_download"sv, "news_subscribe"sv, "news_unsubscribe"sv, "file_delete"sv,    \
        "zip_archive"sv, "zip_extract"sv, "domain_reserve"sv, "domain_unreserve"sv, "site_host"sv, "site_unhost"sv, \
        "studio_generate_image"sv, "studio_generate_video"sv, "studio_generate_music"sv,                          \
        "studio_convert_video_to_audio"sv, "studio_vectors_video"sv, "studio_vectors_gif"sv,                       \
        "studio_vectors_frame"sv, "studio_video_stitch"sv, "studio_video_audio"sv, "studio_extract_video"sv,       \
        "box_click"sv, "box_type"sv, "box_key"sv, "box_scroll"sv, "box_drag"sv, "box_shell"sv, "box_mcp"sv,        \
        "box_record"sv, "box_record_stop"sv, "box_scp"sv, "box_rsync"sv, "box_file_write"sv, "box_file_edit"sv,    \
        "box_file_mkdir"sv, "box_file_mv"sv, "box_file_cp"sv, "box_file_cpdir"sv, "box_file_delete"sv,            \
        "artifacts_create"sv, "copy_file_to_workspace"sv, "copy_dir_to_workspace"sv, "routine_create"sv,           \
        "routine_update"sv, "routine_delete"sv, "routine_run"sv, "mining_router"sv

constexpr std::array kApproval = {VTN_APPROVAL_TOOLS};
// Starts with the whole approval list, so each tool that requires permission is also
// permissionable. The names after it, such as "memory", are permissionable without requiring
// permission.
constexpr std::array kPermissionable = {
    VTN_APPROVAL_TOOLS, "file_write"sv, "file_mkdir"sv, "file_edit"sv, "file_mv"sv, "file_cp"sv, "file_cpdir"sv,
    "memory"sv, "spawn_subagent"sv, "message_subagent"sv, "message_subagent_and_await_reply"sv, "delete_subagent"sv,
    "message_contact"sv, "message_group"sv};

struct Gate {
    std::string_view tool;
    std::string_view skill;
};
// Flattens the groups into one list of tool and skill pairs. The lambda runs at compile time,
// which lets the array size be computed from the groups.
constexpr std::array kSkillGates = [] {
    constexpr std::array memory = {"memory"sv, "memory_search"sv};
    constexpr std::array contacts = {"list_contacts"sv, "list_groups"sv, "get_contact_messages"sv,
                                     "get_group_messages"sv, "message_contact"sv, "message_group"sv};
    constexpr std::array feeds = {"news_list"sv, "news_categories"sv, "news_subscribe"sv, "news_unsubscribe"sv};
    constexpr std::array sites = {"domain_list"sv, "domain_reserve"sv, "domain_unreserve"sv, "site_list"sv,
                                  "site_host"sv, "site_unhost"sv, "send_inline_site"sv};
    constexpr std::array studio = {VTN_STUDIO_TOOLS};
    constexpr std::array mining = {"mining_router"sv};
    constexpr std::array boxes = {VTN_BOX_TOOLS};
    // A new group must be added both to this sum and to the calls of put. Counted but not put, it
    // leaves blank entries at the end; put but not counted, it writes past the array, which stops
    // the build.
    std::array<Gate, memory.size() + contacts.size() + feeds.size() + sites.size() + studio.size() + mining.size() +
                         boxes.size()>
        out{};
    std::size_t i = 0;
    const auto put = [&](std::string_view skill, const auto& tools) {
        for (std::string_view t : tools) out[i++] = {t, skill};
    };
    put("memory", memory);
    put("contacts", contacts);
    put("feeds", feeds);
    put("sites", sites);
    put("studio", studio);
    put("mining", mining);
    put("boxes", boxes);
    return out;
}();

#undef VTN_STUDIO_TOOLS
#undef VTN_BOX_TOOLS
#undef VTN_APPROVAL_TOOLS

// These two overloads let one index type read both plain names and gates. They have to stand
// before ByLength, because for a string_view the lookup inside the template would not find a later
// declaration here.
constexpr std::string_view name_of(std::string_view s) { return s; }
constexpr std::string_view name_of(const Gate& g) { return g.tool; }

// The names of one list grouped by length, so that a test looks only at the
// names of the asked name's length: a switch on the length, then byte compares.
constexpr std::size_t kMaxName = 40;
template <class T, std::size_t N>
struct ByLength {
    std::array<std::uint16_t, N> index{};          // into the list, grouped by length
    // Two more than kMaxName: lengths run from 0 to 40, and one last element closes the range of
    // length 40.
    std::array<std::uint16_t, kMaxName + 2> from{};  // index[from[len] .. from[len + 1]) have length len

    constexpr explicit ByLength(const std::array<T, N>& list) {
        std::size_t k = 0;
        // One pass over the list for each length, which costs nothing at run time as the indexes
        // are constexpr. In the gate list "memory" is the only name of length 6 and none is
        // shorter, so from[6] is 0 and from[7] is 1. Three names of length 7 follow, so from[8] is
        // 4.
        for (std::size_t len = 0; len <= kMaxName; ++len) {
            from[len] = static_cast<std::uint16_t>(k);
            for (std::size_t i = 0; i < N; ++i)
                if (name_of(list[i]).size() == len) index[k++] = static_cast<std::uint16_t>(i);
        }
        from[kMaxName + 1] = static_cast<std::uint16_t>(k);
        // A longer name is never reached by the loop and leaves k below N. In a constant
        // expression the throw becomes a compile error, so such a name cannot go unnoticed.
        if (k != N) throw "a tool name is longer than kMaxName";
    }
    // The list position of `name`, or -1.
    int find(const std::array<T, N>& list, std::string_view name) const {
        // Keeps the reads of from in bounds: at length 40 the upper one is from[41], the last
        // element.
        if (name.size() > kMaxName) return -1;
        for (std::size_t k = from[name.size()]; k < from[name.size() + 1]; ++k)
            if (name_of(list[index[k]]) == name) return index[k];
        return -1;
    }
};

// Each index holds positions, not names, so find must be given the same list that the index was
// built from.
constexpr ByLength kChatDeniedIndex(kChatDenied);
constexpr ByLength kApprovalIndex(kApproval);
constexpr ByLength kPermissionableIndex(kPermissionable);
constexpr ByLength kGateIndex(kSkillGates);

// Keeps the order of the list and copies the names into strings that the caller owns.
template <std::size_t N>
std::vector<std::string> filtered(const std::array<std::string_view, N>& list, std::span<const std::string> installed,
                                  bool simple_chat) {
    std::vector<std::string> out;
    for (std::string_view tool : list) {
        if (simple_chat && !chat_allowed(tool)) continue;
        // A tool without a gate passes whatever is installed. A gated one needs its exact skill
        // name in installed, for example "feeds" for "news_subscribe".
        if (const auto skill = required_skill(tool);
            skill && std::find(installed.begin(), installed.end(), *skill) == installed.end())
            continue;
        out.emplace_back(tool);
    }
    return out;
}

}  // namespace

bool chat_allowed(std::string_view tool) { return kChatDeniedIndex.find(kChatDenied, tool) < 0; }

// Has no index and scans the list; comparing the sizes first skips most of the byte compares.
bool plan_allowed(std::string_view tool) {
    return std::any_of(kPlanAllowed.begin(), kPlanAllowed.end(), [&](std::string_view n) {
        return n.size() == tool.size() && n == tool;
    });
}

// The view points at a string literal, so it stays valid for the whole run. Nullopt means that no
// skill is needed, or that the tool is unknown.
std::optional<std::string_view> required_skill(std::string_view tool) {
    const int at = kGateIndex.find(kSkillGates, tool);
    if (at < 0) return std::nullopt;
    return kSkillGates[static_cast<std::size_t>(at)].skill;
}

// The comparison with 0 matters: "web_search" sits at position 0, so testing the result as a truth
// value would turn the answer round.
bool requires_permission(std::string_view tool) { return kApprovalIndex.find(kApproval, tool) >= 0; }

bool permissionable(std::string_view tool) { return kPermissionableIndex.find(kPermissionable, tool) >= 0; }

// With no skills installed and simple_chat set, only "web_search", "web_fetch" and "web_download"
// remain: the news tools need a skill, and the chat list denies the others.
std::vector<std::string> gated_tool_names(std::span<const std::string> installed, bool simple_chat) {
    return filtered(kApproval, installed, simple_chat);
}

// The same filter on the wider list. For that same input it adds the four subagent tools, which
// are neither denied in chat nor gated.
std::vector<std::string> permissionable_tool_names(std::span<const std::string> installed, bool simple_chat) {
    return filtered(kPermissionable, installed, simple_chat);
}

// These spans view the constant arrays directly, without a copy or a filter, and stay valid for
// the whole run.
std::span<const std::string_view> simple_chat_denied() { return kChatDenied; }
std::span<const std::string_view> plan_tools() { return kPlanAllowed; }
std::span<const std::string_view> approval_tools() { return kApproval; }
std::span<const std::string_view> permissionable_tools() { return kPermissionable; }

}  // namespace fennimar_utils::persona::policy
